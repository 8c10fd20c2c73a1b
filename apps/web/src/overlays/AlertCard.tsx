// One alert card as the streamer set it: the variant's display interface and
// effect palette (from the design tables), the profile's sizes, font, card
// background and the colours of each part of the text, and a picture that
// falls back to the kind's starter image when it does not load. The alert
// page draws its alerts with it, and the alert editor its samples.
import { useMemo, type CSSProperties } from "react";
import { FALLBACK_LOOK, templatePieces, type AlertItem, type AlertProfile, type AlertVariant } from "../lib/alerts";
import { fontFamilyCss } from "../lib/overlayFeatures";
import { designFor, hexToRgba, paletteColors } from "./alertDesigns";
import { Decor } from "./AlertDecor";
import { AlertMedia } from "./AlertMedia";
import { AlertText } from "./AlertText";
import { useAlertMotions } from "./alertMotions";
import "./alertCard.css";

export { EXIT_MS } from "./alertMotions";

const FALLBACK_TEMPLATE = "<donor_name> <donation_amount>";

export interface AlertCardProps {
  item: AlertItem;
  profile: AlertProfile | null;
  variant: AlertVariant | undefined;
  /** Plays the motions again each time it changes (the editor's samples). */
  replay?: number;
  /** The card is on its way out. */
  leaving?: boolean;
}

export function AlertCard({ item, profile, variant, replay = 0, leaving = false }: AlertCardProps) {
  const look = profile ?? FALLBACK_LOOK;
  const name = variant?.displayInterface ?? "clean_center";
  const design = designFor(name);
  const [fx1, fx2, fx3] = paletteColors(variant?.effectPalette, look);
  const pieces = useMemo(() => templatePieces(variant ? variant.visualTemplate : FALLBACK_TEMPLATE, item), [variant, item]);
  const textKey = pieces.map((p) => p.text).join("\u0000");

  const root = useAlertMotions(design, item, replay, textKey, leaving);

  const cardBg = hexToRgba(look.backgroundColor, look.backgroundOpacity);
  const vars = {
    "--kv-fx-a": fx1,
    "--kv-fx-b": fx2,
    "--kv-fx-c": fx3,
    "--kv-fx-a-soft": hexToRgba(fx1, 36),
    "--kv-fx-b-soft": hexToRgba(fx2, 36),
    "--kv-fx-c-soft": hexToRgba(fx3, 36),
    "--kv-card-bg": cardBg,
  } as CSSProperties;

  return (
    <section
      ref={root}
      className={`kv-alert kv-alert--${design.layout}`}
      data-testid="alert-card"
      data-alert-id={item.id}
      data-kind={item.kind}
      data-interface={name}
      data-palette={variant?.effectPalette ?? "auto"}
      style={{
        ...vars,
        ...design.frame,
        width: look.popupWidthPx,
        fontFamily: fontFamilyCss(look.fontFamily),
        fontSize: look.fontSizePx,
        fontWeight: look.fontWeight,
        fontStyle: look.fontItalic ? "italic" : "normal",
        color: look.textColor,
      }}
    >
      <Decor design={design} anchor="card" />
      {design.layout === "bubble" && <AlertMedia item={item} variant={variant} design={design} look={look} />}
      <div className="kv-alert__body" style={{ ...design.body, background: cardBg }}>
        <Decor design={design} anchor="body" />
        {design.layout !== "bubble" && <AlertMedia item={item} variant={variant} design={design} look={look} />}
        <AlertText design={design} pieces={pieces} look={look} />
      </div>
    </section>
  );
}
