import type { ReactNode } from "react";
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
