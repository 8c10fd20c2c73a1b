// The decorations of an alert design that stand at one anchor of the card.
import { type ReactNode } from "react";
import { type AlertDesign, type DecorAnchor } from "./alertDesigns";

export function Decor({ design, anchor }: { design: AlertDesign; anchor: DecorAnchor }) {
  const out: ReactNode[] = [];
  design.decor.forEach((decor, index) => {
    if ((decor.anchor ?? "card") !== anchor) return;
    for (let copy = 0; copy < (decor.count ?? 1); copy += 1) {
      out.push(
        <span
          key={`${index}-${copy}`}
          className="kv-alert__decor"
          data-decor={decor.kind}
          data-decor-index={index}
          data-copy={copy}
          style={decor.style(copy)}
          aria-hidden="true"
        >
          {decor.glyph}
        </span>,
      );
    }
  });
  return <>{out}</>;
}
