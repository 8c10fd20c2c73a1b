// The throwing sticker's page of the dashboard: its live status and its
// settings. A save sends the revision the page read; when another tab saved
// first the program refuses it, and the page loads the newer settings so the
// streamer can make the change again on top of them. The revision itself is
// the program's bookkeeping (a start-up clock reading) and is not shown.
import { ApiError } from "../../../lib/api";
import { refusal, saying, type Said } from "../../../lib/routeFailure";
import { translator, useI18n, type MessageKey } from "../../../lib/i18n";
import { NewerCopyNotice, useProgramDocument } from "../../documents";
import { ActionStatus, useAction } from "../../hooks";
import { readWorded } from "../../forms";
import { readVnd } from "../../VndField";
import { AvatarConnectionPanel } from "./AvatarConnectionPanel";
import { formFromSettings, settingsFromForm, type ThrowingForm, type ThrowingSettings, type ThrowingStatus } from "./form";
import { ThrowingAssetLibrary } from "./ThrowingAssetLibrary";
import { ThrowingChatCommands } from "./ThrowingChatCommands";
import { ThrowingPaidFieldset } from "./ThrowingPaidFieldset";
import { ThrowingPortsFieldset } from "./ThrowingPortsFieldset";
import { ThrowingSoundFieldset } from "./ThrowingSoundFieldset";
import { ThrowingStatusSummary } from "./ThrowingStatusSummary";
import { ThrowingThrowFields } from "./ThrowingThrowFields";
import { settingsWithTriggers, triggerLabel, triggersFromSettings, type TriggerForm } from "./chatTriggersForm";
import { api } from "../../../lib/endpoints";
import "./throwing-sticker.css";

const STATUS_REFRESH_MS = 3000;

const FIELD_LABELS: Partial<Record<keyof ThrowingForm, MessageKey>> = {
  count: "throwingSticker.count",
  sizePercent: "throwingSticker.size",
  durationMs: "throwingSticker.duration",
  pricePerStickerVnd: "throwingSticker.price",
  volumePercent: "throwingSticker.volume",
  recoilPercent: "throwingSticker.recoil",
  vtsPort: "throwingSticker.vtsPort",
  warudoPort: "throwingSticker.warudoPort",
  vmcReceivePort: "throwingSticker.vmcReceivePort",
  vmcSendPort: "throwingSticker.vmcSendPort",
};

/**
 * What the page holds of the program's answer: the live status, which
 * follows even under an edit, and the settings with their revision and the
 * form built from them, which an edit keeps until it is saved or dropped.
 */
interface ThrowingDocument {
  status: ThrowingStatus;
  revision: number;
  settings: ThrowingSettings;
  form: ThrowingForm;
  triggers: TriggerForm;
}

function documentOf(status: ThrowingStatus): ThrowingDocument {
  return {
    status,
    revision: status.revision,
    settings: status.settings,
    form: formFromSettings(status.settings),
    triggers: triggersFromSettings(status.settings),
  };
}

const readDocument = () => api.throwing.status<ThrowingStatus>().then(documentOf);
const LIVE = ["status"] as const;

export function ThrowingStickerPanel() {
  const { t } = useI18n();

  const action = useAction();
  // The status moves on its own (outputs, queue) and the program announces
  // it by no envelope: it is read again every few seconds, and each answer
  // replaces the form only if the form still holds no edit when it comes.
  const program = useProgramDocument<ThrowingDocument>(readDocument, null, {
    live: LIVE,
    everyMs: STATUS_REFRESH_MS,
    refusesOlder: true,
  });
  const { draft, setDraft, loadError } = program;
  const status = draft?.status ?? null;
  const form = draft?.form ?? null;
  const triggers = draft?.triggers ?? null;

  const edit = (change: Partial<ThrowingForm>) => setDraft((d) => ({ ...d, form: { ...d.form, ...change } }));
  const editTriggers = (next: TriggerForm) => setDraft((d) => ({ ...d, triggers: next }));
  const takeStatus = (next: ThrowingStatus) => program.adopt(documentOf(next));

  const save = () =>
    action.run(async () => {
      if (!draft) return;
      // The price is read as its box reads it ("1.000" is a thousand đồng).
      const price = readWorded((t) => readVnd(draft.form.pricePerStickerVnd, "whole", t("throwingSticker.price"), t), t);
      let settings;
      // A number that does not read is refused right after its label is
      // asked for: the label is kept, to be said in the language of the moment.
      let named: Said = saying("throwingSticker.settings");
      const label = (said: Said) => {
        named = said;
        return said("vi");
      };
      try {
        settings = settingsFromForm(draft.settings, { ...draft.form, pricePerStickerVnd: price }, (field) =>
          label(saying(FIELD_LABELS[field] ?? "throwingSticker.settings")),
        );
        settings = settingsWithTriggers(settings, draft.triggers, (field, command) =>
          label((language) => triggerLabel(field, translator(language), command)),
        );
      } catch (e) {
        throw refusal("throwingSticker.numberInvalid", { field: named }, e);
      }
      try {
        // The save goes against the revision the edit started from, however
        // often the status was read meanwhile.
        const sent = settings;
        if (!(await program.save(() => api.throwing.save<ThrowingStatus>(sent, draft.revision).then(documentOf)))) return;
        return saying("common.saved");
      } catch (e) {
        // Another tab saved first: show what is stored now, then the refusal.
        if (e instanceof ApiError && e.code === "settings_changed") await program.reload().catch(() => undefined);
        throw e;
      }
    });

  return (
    <section className="kv-card kv-card--wide kv-throwing" id="throwing-sticker" aria-labelledby="kv-throwing-heading">
      <h2 id="kv-throwing-heading">{t("throwingSticker.heading")}</h2>
      {loadError && (
        <p className="kv-status__error" role="alert">
          {loadError}
        </p>
      )}
      {status && <ThrowingStatusSummary status={status} />}
      <NewerCopyNotice refused newer={program.newer && !action.busy} onTake={program.takeNewer} />
      {status && <AvatarConnectionPanel status={status} onStatus={takeStatus} />}
      {form && (
        <form
          noValidate
          className="kv-throwing__form"
          aria-label={t("throwingSticker.settings")}
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <ThrowingThrowFields form={form} onChange={edit} />
          <ThrowingPaidFieldset form={form} onChange={edit} />
          {triggers && (
            <ThrowingChatCommands
              value={triggers}
              onChange={editTriggers}
              counters={status}
              savedCommands={triggersFromSettings(program.current?.settings ?? {}).commands.map((c) => c.command)}
              action={action}
            />
          )}

          <ThrowingSoundFieldset form={form} onChange={edit} />
          <ThrowingPortsFieldset form={form} onChange={edit} />

          <div className="kv-row">
            <button type="submit" className="kv-btn kv-btn--primary" data-testid="throwing-save" disabled={action.busy}>
              {t("throwingSticker.save")}
            </button>
            <button
              type="button"
              className="kv-btn"
              data-testid="throwing-test"
              disabled={action.busy}
              onClick={() =>
                action.run(async () => {
                  try {
                    await api.throwing.sample();
                  } catch (e) {
                    // One code answers both an off feature and outputs not ready yet;
                    // the answer's reason says which.
                    if (e instanceof ApiError && e.code === "throw_not_ready" && e.reason === "throwing_disabled")
                      throw refusal("throwingSticker.testOff", undefined, e);
                    throw e;
                  }
                  return saying("throwingSticker.testQueued");
                })
              }
            >
              {t("throwingSticker.testThrow")}
            </button>
          </div>
          <ActionStatus action={action} />
        </form>
      )}
      <ThrowingAssetLibrary />
    </section>
  );
}
