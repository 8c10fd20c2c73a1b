// The picture of an alert card, in the design's frame with its decorations;
// a picture that does not load gives way to the next candidate (in the end
// the kind's starter image).
import { useMemo, useState } from "react";
import { imageCandidates, type AlertItem, type AlertProfile, type AlertVariant } from "../lib/alerts";
import { type AlertDesign } from "./alertDesigns";
import { Decor } from "./AlertDecor";

export function AlertMedia({
  item,
  variant,
  design,
  look,
}: {
  item: AlertItem;
  variant: AlertVariant | undefined;
  design: AlertDesign;
  look: Omit<AlertProfile, "variants">;
}) {
  const candidates = useMemo(() => imageCandidates(item, variant), [item, variant]);
  const candidateKey = candidates.map((c) => c.url).join(" ");
  const [failed, setFailed] = useState<{ key: string; count: number }>({ key: candidateKey, count: 0 });
  const tried = failed.key === candidateKey ? failed.count : 0;
  const picture = candidates[tried];
  const scale = design.mediaScale ?? 1;
  if (!picture) return null;
  return (
    <div className="kv-alert__media" style={{ ...design.media, width: look.imageWidthPx * scale, height: look.imageHeightPx * scale }}>
      <Decor design={design} anchor="media" />
      <img
        key={picture.url}
        src={picture.url}
        alt=""
        data-testid="alert-image"
        data-source={picture.source}
        onError={() => setFailed({ key: candidateKey, count: tried + 1 })}
      />
    </div>
  );
}
