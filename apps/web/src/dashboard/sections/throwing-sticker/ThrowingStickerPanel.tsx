// The throwing sticker's page of the dashboard: its live status and its
// settings. A save sends the revision the page read; when another tab saved
// first the program refuses it, and the page loads the newer settings so the
// streamer can make the change again on top of them. The revision itself is
// the program's bookkeeping (a start-up clock reading) and is not shown.
import { useCallback, useEffect, useState } from "react";
import { ApiError, errorMessage } from "../../../lib/api";
import { useI18n, type MessageKey } from "../../../lib/i18n";
import { NewerCopyNotice } from "../../documents";
import { Field } from "../../../components/form/Field";
import { ActionStatus, useAction } from "../../hooks";
import { readVnd, VndField, vndOrTyped } from "../../VndField";
import { groupDecimalText } from "../../../lib/money";
import { AvatarConnectionPanel } from "./AvatarConnectionPanel";
import { formFromSettings, settingsFromForm, type ThrowingForm, type ThrowingStatus } from "./form";
import { ThrowingAssetLibrary } from "./ThrowingAssetLibrary";
import { ThrowingChatCommands } from "./ThrowingChatCommands";
import { ThrowingSample } from "./ThrowingSample";
import { Check, Select } from "../../../components/form/ThrowingFormControls";
import { settingsWithTriggers, triggersFromSettings, type TriggerForm } from "./chatTriggersForm";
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

function stateLabel(state: string, t: (key: MessageKey) => string): string {
  const key = `throwingSticker.state.${state}` as MessageKey;
  const text = t(key);
  // Codes the page has no words for are shown as they are.
  return text === key ? state : text;
}

export function ThrowingStickerPanel() {
  const { t, language } = useI18n();

  const action = useAction();
  const [status, setStatus] = useState<ThrowingStatus | null>(null);
  // The document and revision the form was built from: a save goes against
  // them, however often the live status is refreshed meanwhile.
  const [base, setBase] = useState<Pick<ThrowingStatus, "settings" | "revision"> | null>(null);
  const [form, setForm] = useState<ThrowingForm | null>(null);
  const [triggers, setTriggers] = useState<TriggerForm | null>(null);
  const [dirty, setDirty] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);

  const load = useCallback(
    async (replaceForm: boolean) => {
      try {
        const next = await api.throwing.status<ThrowingStatus>();
        setStatus(next);
        setLoadError(null);
        if (replaceForm) {
          setBase({ settings: next.settings, revision: next.revision });
          setForm(formFromSettings(next.settings));
          setTriggers(triggersFromSettings(next.settings));
          setDirty(false);
        }
      } catch (e) {
        setLoadError(errorMessage(e, t("errors.network")));
      }
    },
    [t],
  );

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
        settings = settingsWithTriggers(settings, triggers, (field) =>
          t(field === "size" ? "throwingChat.size" : field === "count" ? "throwingChat.count" : "throwingChat.cooldown"),
        );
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
      {status && <StatusSummary status={status} />}
      <NewerCopyNotice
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
          <div className="kv-checks">
            <Check label={t("throwingSticker.enabled")} checked={form.enabled} onChange={(v) => edit({ enabled: v })} />
          </div>
          <div className="kv-throwing__grid">
            <Select
              label={t("throwingSticker.software")}
              value={form.software}
              options={[
                ["vtube_studio", "VTube Studio"],
                ["vsee_face", "VSeeFace"],
                ["warudo", "Warudo"],
              ]}
              onChange={(v) => edit({ software: v })}
            />
            <Field
              label={t("throwingSticker.count")}
              data-testid="throwing-count"
              inputMode="numeric"
              value={form.count}
              onChange={(e) => edit({ count: e.target.value })}
            />
            <Field
              label={t("throwingSticker.size")}
              inputMode="decimal"
              value={form.sizePercent}
              onChange={(e) => edit({ sizePercent: e.target.value })}
            />
            <Field
              label={t("throwingSticker.duration")}
              inputMode="numeric"
              value={form.durationMs}
              onChange={(e) => edit({ durationMs: e.target.value })}
            />
            <Select
              label={t("throwingSticker.direction")}
              value={form.direction}
              options={(["left", "right", "both"] as const).map((d) => [d, t(`throwingSticker.direction.${d}`)])}
              onChange={(v) => edit({ direction: v })}
            />
            <Field
              label={t("throwingSticker.recoil")}
              inputMode="decimal"
              value={form.recoilPercent}
              onChange={(e) => edit({ recoilPercent: e.target.value })}
            />
          </div>
          <ThrowingSample form={form} />

          <fieldset className="kv-fieldset">
            <legend>{t("throwingSticker.paid")}</legend>
            <div className="kv-checks">
              <Check
                label={t("throwingSticker.superSticker")}
                checked={form.superStickerEnabled}
                onChange={(v) => edit({ superStickerEnabled: v })}
              />
              <Check label={t("throwingSticker.donation")} checked={form.donationEnabled} onChange={(v) => edit({ donationEnabled: v })} />
            </div>
            <div className="kv-throwing__grid">
              <VndField
                label={t("throwingSticker.price")}
                value={form.pricePerStickerVnd}
                onChange={(text) => edit({ pricePerStickerVnd: text })}
              />
            </div>
            <p className="kv-muted" data-testid="throwing-price-hint">
              {t("throwingAssets.priceHint", { price: groupDecimalText(vndOrTyped(form.pricePerStickerVnd, t), language) })}
            </p>
          </fieldset>

          {triggers && (
            <ThrowingChatCommands
              value={triggers}
              onChange={editTriggers}
              counters={status}
              savedCommands={triggersFromSettings(base?.settings ?? {}).commands.map((c) => c.command)}
              action={action}
            />
          )}

          <fieldset className="kv-fieldset">
            <legend>{t("throwingSticker.sound")}</legend>
            <div className="kv-checks">
              <Check label={t("throwingSticker.soundEnabled")} checked={form.soundEnabled} onChange={(v) => edit({ soundEnabled: v })} />
            </div>
            <div className="kv-throwing__grid">
              <Field
                label={t("throwingSticker.volume")}
                inputMode="decimal"
                value={form.volumePercent}
                onChange={(e) => edit({ volumePercent: e.target.value })}
              />
              <Select
                label={t("throwingSticker.preset")}
                value={form.preset}
                options={(["pop", "thud", "boing"] as const).map((p) => [p, t(`throwingSticker.preset.${p}`)])}
                onChange={(v) => edit({ preset: v })}
              />
            </div>
          </fieldset>

          <fieldset className="kv-fieldset">
            <legend>{t("throwingSticker.ports")}</legend>
            <div className="kv-throwing__grid">
              <Field
                label={t("throwingSticker.vtsPort")}
                inputMode="numeric"
                value={form.vtsPort}
                onChange={(e) => edit({ vtsPort: e.target.value })}
              />
              <Field
                label={t("throwingSticker.warudoPort")}
                inputMode="numeric"
                value={form.warudoPort}
                onChange={(e) => edit({ warudoPort: e.target.value })}
              />
              <Field
                label={t("throwingSticker.vmcReceivePort")}
                inputMode="numeric"
                value={form.vmcReceivePort}
                onChange={(e) => edit({ vmcReceivePort: e.target.value })}
              />
              <Field
                label={t("throwingSticker.vmcSendPort")}
                inputMode="numeric"
                value={form.vmcSendPort}
                onChange={(e) => edit({ vmcSendPort: e.target.value })}
              />
            </div>
            <div className="kv-checks">
              <Check label={t("throwingSticker.vmcEnabled")} checked={form.vmcEnabled} onChange={(v) => edit({ vmcEnabled: v })} />
            </div>
          </fieldset>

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
                  await api.throwing.sample();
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

function StatusSummary({ status }: { status: ThrowingStatus }) {
  const { t } = useI18n();
  const rows: [string, string][] = [
    [t("throwingSticker.state"), stateLabel(status.state, t)],
    [t("throwingSticker.ready"), status.ready ? t("common.yes") : t("common.no")],
    [t("throwingSticker.outputs"), String(status.outputs)],
    [t("throwingSticker.queued"), String(status.queued)],
    [t("throwingSticker.skipped"), String(status.skipped)],
    [t("throwingSticker.chat"), status.chatAvailable ? t("throwingSticker.chatLive") : t("throwingSticker.chatOff")],
  ];
  if (status.reason) rows.push([t("throwingSticker.reason"), status.reason]);
  return (
    <div aria-label={t("throwingSticker.status")}>
      <dl className="kv-throwing__facts">
        {rows.map(([label, value]) => (
          <div key={label}>
            <dt className="kv-muted">{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
    </div>
  );
}
