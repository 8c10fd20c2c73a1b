import { saying } from "../../../lib/routeFailure";
import { useId } from "react";
import { NewerCopyNotice, useProgramDocument } from "../../documents";
import { ActionStatus, useAction } from "../../hooks";
import { WidgetSample } from "../../WidgetSample";
import { useI18n, type Translate } from "../../../lib/i18n";
import { DEFAULT_RECENT_EVENTS, type RecentEventsSettings } from "../../../lib/overlayLayout";
import { RECENT_EVENTS } from "../../../generated/documentRules";
import { RuleNumber } from "../../../components/form/NumberBox";
import { keptNumbers } from "../../../lib/documentRules";
import { SaveButton, numbersBlock } from "../../SaveButton";
import type { RecentEvent } from "../../../lib/types";
import { RecentEventsView } from "../../../overlays/RecentEventsOverlay";
import { api } from "../../../lib/endpoints";
import "./overlay-features.css";

type Flag = "enabled" | "showPlatform" | "showTimerChange" | "showRealEventsOnly";
const FLAGS: Flag[] = ["enabled", "showPlatform", "showTimerChange", "showRealEventsOnly"];

/** Three events of the kinds the panel tells apart: two from platforms, one entered by hand. */
function sampleEvents(t: Translate): RecentEvent[] {
  const rows: ["sample1" | "sample2" | "sample3", string, string, number][] = [
    ["sample1", "youtube", "50000", 300],
    ["sample2", "gank", "20000", 120],
    ["sample3", "manual", "10000", 60],
  ];
  return rows.map(([key, source, amountVnd, addedSeconds]) => ({
    id: key,
    source,
    eventType: "donation",
    donorName: t(`overlayFeatures.recent.${key}`),
    message: null,
    quantity: 1,
    membershipLevel: null,
    originalAmount: null,
    originalCurrency: null,
    amountVnd,
    valuationMethod: null,
    status: "accepted",
    reviewReason: null,
    addedSeconds,
    occurredAt: "",
    createdAt: "",
    entryOrigin: null,
  }));
}

/** The recent-events panel's settings: read, edited and saved whole. */
export function RecentEventsPanel() {
  const { t } = useI18n();
  const action = useAction();
  const baseId = useId();
  const program = useProgramDocument<RecentEventsSettings>(api.overlay.recentEvents, "recent_events.settings_updated", {
    accepts: (v): v is RecentEventsSettings => typeof v === "object" && v !== null && typeof (v as RecentEventsSettings).title === "string",
  });
  const { draft: form, setDraft: setForm } = program;

  const value = form ?? DEFAULT_RECENT_EVENTS;
  const blocked = numbersBlock(t, [[RECENT_EVENTS.settings, value]]);
  const save = () =>
    action.run(async () => {
      if (!form || blocked !== null) return;
      if (!(await program.save(() => api.overlay.putRecentEvents(form)))) return;
      return saying("common.saved");
    });

  const number = (key: "topN" | "fontSize") => (
    <RuleNumber
      label={t(`overlayFeatures.recent.${key}`)}
      rule={RECENT_EVENTS.settings[key]}
      value={value[key]}
      onChange={(v) => setForm({ ...value, [key]: v })}
    />
  );

  return (
    <section className="kv-card kv-card--wide" aria-labelledby="kv-recent-events-heading">
      <h2 id="kv-recent-events-heading">{t("overlayFeatures.recent.heading")}</h2>
      {program.loadError && <p className="kv-status__error">{program.loadError}</p>}
      <NewerCopyNotice newer={program.newer && !action.busy} onTake={program.takeNewer} />
      {form && (
        <form
          className="kv-form kv-widget-editor"
          noValidate
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <div className="kv-widget-editor__main">
            <div className="kv-field">
              <label htmlFor={`${baseId}-title`}>{t("overlayFeatures.recent.title")}</label>
              <input id={`${baseId}-title`} value={value.title} onChange={(e) => setForm({ ...value, title: e.target.value })} />
            </div>
            {number("topN")}
            {number("fontSize")}
            <div className="kv-checks">
              {FLAGS.map((key) => (
                <label className="kv-check" key={key}>
                  <input type="checkbox" checked={value[key]} onChange={(e) => setForm({ ...value, [key]: e.target.checked })} />
                  {t(`overlayFeatures.recent.${key}`)}
                </label>
              ))}
            </div>
            <p className="kv-hint">{t("overlayFeatures.recent.link", { url: `${location.origin}/overlay/recent-events` })}</p>
            <SaveButton action={action} label={t("overlayFeatures.recent.save")} blocked={blocked} />
          </div>
          <WidgetSample testId="recent-events-sample" note={t("overlayFeatures.recent.sampleNote")}>
            <RecentEventsView settings={keptNumbers(RECENT_EVENTS.settings, value, program.current ?? value)} events={sampleEvents(t)} />
          </WidgetSample>
        </form>
      )}
      <ActionStatus action={action} />
    </section>
  );
}
