// The throwing sticker's page of the dashboard: its live status and its
// settings. A save sends the revision the page read; when another tab saved
// first the program refuses it, and the page loads the newer settings so the
// streamer can make the change again on top of them. The revision itself is
// the program's bookkeeping (a start-up clock reading) and is not shown.
import { useCallback, useEffect, useState } from "react";
import { ApiError, errorMessage } from "../../../lib/api";
import { useI18n, type MessageKey } from "../../../lib/i18n";
import { NewerCopyNotice } from "../../documents";
import { ActionStatus, useAction } from "../../hooks";
import { readVnd } from "../../VndField";
import { AvatarConnectionPanel } from "./AvatarConnectionPanel";
import { formFromSettings, settingsFromForm, type ThrowingForm, type ThrowingStatus } from "./form";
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

export function ThrowingStickerPanel() {
  const { t } = useI18n();

  const action = useAction();
  const [status, setStatus] = useState<ThrowingStatus | null>(null);
  // The document and revision the form was built from: a save goes against
  // them, however often the live status is refreshed meanwhile.
  const [base, setBase] = useState<Pick<ThrowingStatus, "settings" | "revision"> | null>(null);
  const [form, setForm] = useState<ThrowingForm | null>(null);
  const [triggers, setTriggers] = useState<TriggerForm | null>(null);
  const [dirty, setDirty] = useState(false);
  // Worded when shown: a language switch rewords it without reading again,
  // which would put the stored copy over an unsaved edit.
  const [loadFailure, setLoadFailure] = useState<unknown>(null);
  const loadError = loadFailure === null ? null : errorMessage(loadFailure, t("errors.network"));

  const load = useCallback(async (replaceForm: boolean) => {
    try {
      const next = await api.throwing.status<ThrowingStatus>();
      setStatus(next);
      setLoadFailure(null);
      if (replaceForm) {
        setBase({ settings: next.settings, revision: next.revision });
        setForm(formFromSettings(next.settings));
        setTriggers(triggersFromSettings(next.settings));
        setDirty(false);
      }
    } catch (e) {
      setLoadFailure(e);
    }
  }, []);

  useEffect(() => {
    void load(true);
  }, [load]);

  // The status moves on its own (outputs, queue); the form is left alone.
  useEffect(() => {
    const timer = setInterval(() => void load(!dirty), STATUS_REFRESH_MS);
    return () => clearInterval(timer);
  }, [load, dirty]);

  const edit = (change: Partial<ThrowingForm>) => {
    if (!form) return;
    setForm({ ...form, ...change });
    setDirty(true);
  };

  const editTriggers = (next: TriggerForm) => {
    setTriggers(next);
    setDirty(true);
  };

  const save = () =>
    action.run(async () => {
      if (!base || !form || !triggers) return;
      // The price is read as its box reads it ("1.000" is a thousand đồng).
      const price = readVnd(form.pricePerStickerVnd, "whole", t("throwingSticker.price"), t);
      let settings;
      try {
        settings = settingsFromForm(base.settings, { ...form, pricePerStickerVnd: price }, (field) =>
          t(FIELD_LABELS[field] ?? "throwingSticker.settings"),
        );
        settings = settingsWithTriggers(settings, triggers, (field, command) => triggerLabel(field, t, command));
      } catch (e) {
        throw new Error(t("throwingSticker.numberInvalid", { field: e instanceof Error ? e.message : String(e) }), { cause: e });
      }
      try {
        const saved = await api.throwing.save<ThrowingStatus>(settings, base.revision);
        setStatus(saved);
        setBase({ settings: saved.settings, revision: saved.revision });
        setForm(formFromSettings(saved.settings));
        setTriggers(triggersFromSettings(saved.settings));
        setDirty(false);
        return t("common.saved");
      } catch (e) {
        // Another tab saved first: show what is stored now, then the refusal.
        if (e instanceof ApiError && e.code === "settings_changed") await load(true);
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
      <NewerCopyNotice
        refused
        newer={dirty && !!status && !!base && status.revision !== base.revision && !action.busy}
        onTake={() => void load(true)}
      />
      {status && <AvatarConnectionPanel status={status} onStatus={setStatus} />}
      {form && (
        <form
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
              savedCommands={triggersFromSettings(base?.settings ?? {}).commands.map((c) => c.command)}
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
                      throw new Error(t("throwingSticker.testOff"), { cause: e });
                    throw e;
                  }
                  return t("throwingSticker.testQueued");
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
