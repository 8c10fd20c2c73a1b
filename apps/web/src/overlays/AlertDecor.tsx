// The decorations of an alert design that stand at one anchor of the card.
import { type ReactNode } from "react";
import { type AlertDesign, type DecorAnchor } from "./alertDesigns";

export function Decor({ design, anchor }: { design: AlertDesign; anchor: DecorAnchor }) {
  const out: ReactNode[] = [];
  design.decor.forEach((spec, index) => {
    if ((spec.anchor ?? "card") !== anchor) return;
    for (let copy = 0; copy < (spec.count ?? 1); copy += 1) {
      out.push(
        <span
          key={`${index}-${copy}`}
          className="kv-alert__decor"
          data-decor={spec.kind}
          data-decor-index={index}
          data-copy={copy}
          style={spec.style(copy)}
          aria-hidden="true"
        >
          {spec.glyph}
        </span>,
      );
    }
  });
  return <>{out}</>;
}
