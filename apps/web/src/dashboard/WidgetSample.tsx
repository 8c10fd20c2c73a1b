import { useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useI18n } from "../lib/i18n";
import "./widgetSample.css";

/** A widget's sample in its editor: the frame and caption every editor's sample shares. */
export function WidgetSample({ testId, children, note }: { testId: string; children: ReactNode; note?: string }) {
  const { t } = useI18n();
  return (
    <figure className="kv-widget-sample" data-testid={testId}>
      <figcaption>
        {t("widgets.sample")} <small>{note ?? t("widgets.sampleHint")}</small>
      </figcaption>
      <div className="kv-widget-sample__stage">{children}</div>
    </figure>
  );
}

/**
 * A widget drawn at the width it has on stream, scaled into the space here
 * (`fixedScale`, or the container's width); the box takes the scaled height.
 */
export function ScaledSample({ width, fixedScale, children }: { width: number; fixedScale?: number; children: ReactNode }) {
  const outer = useRef<HTMLDivElement | null>(null);
  const inner = useRef<HTMLDivElement | null>(null);
  const [box, setBox] = useState({ scale: fixedScale ?? 0.4, height: 0 });
  useLayoutEffect(() => {
    const measure = () => {
      const available = outer.current?.clientWidth ?? 0;
      const scale = fixedScale ?? Math.min(1, available > 0 ? available / width : 0.4);
      setBox({ scale, height: (inner.current?.offsetHeight ?? 0) * scale });
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    if (outer.current) observer.observe(outer.current);
    if (inner.current) observer.observe(inner.current);
    return () => observer.disconnect();
  }, [width, fixedScale]);
  return (
    <div className="kv-scaled-sample" ref={outer} style={{ height: box.height, width: fixedScale ? width * fixedScale : undefined }}>
      <div ref={inner} className="kv-scaled-sample__inner" style={{ width, transform: `scale(${box.scale})` }}>
        {children}
      </div>
    </div>
  );
}
