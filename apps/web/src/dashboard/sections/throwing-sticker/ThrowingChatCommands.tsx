// The chat commands of the throwing sticker (what "!bomb" throws, for whom,
// how often), with a try button per saved command, and the emoji settings of
// chat and paid messages. The records are saved with the rest of the
// feature's settings by the panel's save button.
import { saying } from "../../../lib/routeFailure";
import { useEffect, useState } from "react";
import { useI18n } from "../../../lib/i18n";
import { Field } from "../../../components/form/Field";
import type { useAction } from "../../hooks";
import { newCommand, type CommandForm, type TriggerForm } from "./chatTriggersForm";
import type { ThrowingAsset } from "./ThrowingAssetLibrary";
import { Check, Select } from "../../../components/form/ThrowingFormControls";
import { ThrowingChatEmojiFieldset } from "./ThrowingChatEmojiFieldset";
import { ThrowingPaidEmojiFieldset } from "./ThrowingPaidEmojiFieldset";
import { api } from "../../../lib/endpoints";
import { THROWING_STICKER } from "../../../generated/documentRules";
import { assetName, PICKER_SAMPLE_IDS } from "./samples";

export interface ChatCounters {
  chatAccepted?: number;
  chatRejected?: number;
  emojiAccepted?: number;
  paidEmojiAccepted?: number;
  emojiStatus?: string;
}

export function ThrowingChatCommands({
  value,
  onChange,
  counters,
  savedCommands,
  action,
}: {
  value: TriggerForm;
  onChange: (next: TriggerForm) => void;
  counters: ChatCounters | null;
  savedCommands: string[];
  action: ReturnType<typeof useAction>;
}) {
  const { t } = useI18n();
  const [uploads, setUploads] = useState<ThrowingAsset[]>([]);

  useEffect(() => {
    api.throwing
      .assets<ThrowingAsset>()
      .then((list) => setUploads(list.filter((a) => !a.builtin)))
      .catch(() => setUploads([]));
  }, []);

  const setCommand = (index: number, change: Partial<CommandForm>) =>
    onChange({ ...value, commands: value.commands.map((c, i) => (i === index ? { ...c, ...change } : c)) });

  const tryCommand = (command: string) =>
    action.run(async () => {
      await api.throwing.sampleCommand(command);
      return saying("throwingChat.tried", { command });
    });

  // The samples are known before the library answers; every object is named as the library names it.
  const assetOptions = [...PICKER_SAMPLE_IDS.map((id) => ({ id, name: id })), ...uploads].map((a): [string, string] => [
    a.id,
    assetName(a, t),
  ]);

  return (
    <>
      <fieldset className="kv-fieldset" data-testid="throwing-chat-commands">
        <legend>{t("throwingChat.heading")}</legend>
        {counters && (
          <p className="kv-muted" data-testid="throwing-chat-counts">
            {t("throwingChat.counts", {
              accepted: counters.chatAccepted ?? 0,
              rejected: counters.chatRejected ?? 0,
              emoji: counters.emojiAccepted ?? 0,
              paid: counters.paidEmojiAccepted ?? 0,
            })}
          </p>
        )}
        <div className="kv-checks">
          <Check label={t("throwingChat.enabled")} checked={value.chatEnabled} onChange={(v) => onChange({ ...value, chatEnabled: v })} />
        </div>
        <div className="kv-throwing__grid">
          <Field
            label={t("throwingChat.globalCooldown")}
            inputMode="numeric"
            value={value.globalCooldownSeconds}
            onChange={(e) => onChange({ ...value, globalCooldownSeconds: e.target.value })}
          />
          <Field
            label={t("throwingChat.userCooldown")}
            inputMode="numeric"
            value={value.userCooldownSeconds}
            onChange={(e) => onChange({ ...value, userCooldownSeconds: e.target.value })}
          />
        </div>
        {value.commands.length === 0 && <p className="kv-muted">{t("throwingChat.none")}</p>}
        <ol className="kv-throwing-commands">
          {value.commands.map((c, i) => (
            <li key={i} className="kv-throwing-commands__item" data-testid="throwing-command">
              <Field
                label={t("throwingChat.command")}
                value={c.command}
                data-testid="throwing-command-text"
                onChange={(e) => setCommand(i, { command: e.target.value })}
              />
              <Select
                label={t("throwingChat.asset")}
                value={c.asset}
                options={assetOptions}
                onChange={(v) => setCommand(i, { asset: v })}
              />
              <Field
                label={t("throwingChat.size")}
                narrow
                inputMode="decimal"
                value={c.sizePercent}
                onChange={(e) => setCommand(i, { sizePercent: e.target.value })}
              />
              <Field
                label={t("throwingChat.count")}
                narrow
                inputMode="numeric"
                value={c.count}
                onChange={(e) => setCommand(i, { count: e.target.value })}
              />
              <Field
                label={t("throwingChat.cooldown")}
                narrow
                inputMode="numeric"
                value={c.cooldownSeconds}
                onChange={(e) => setCommand(i, { cooldownSeconds: e.target.value })}
              />
              <Select
                label={t("throwingChat.audience")}
                value={c.audience}
                options={(["everyone", "members", "moderators"] as const).map((a) => [a, t(`throwingChat.audience.${a}`)])}
                onChange={(v) => setCommand(i, { audience: v })}
              />
              <label className="kv-field">
                {t("throwingChat.color")}
                <input type="color" value={c.color.toLowerCase()} onChange={(e) => setCommand(i, { color: e.target.value })} />
              </label>
              <Check label={t("throwingChat.commandEnabled")} checked={c.enabled} onChange={(v) => setCommand(i, { enabled: v })} />
              <div className="kv-row">
                <button
                  type="button"
                  className="kv-btn"
                  data-testid="throwing-command-try"
                  disabled={action.busy || !savedCommands.includes(c.command)}
                  onClick={() => void tryCommand(c.command)}
                >
                  {t("throwingChat.try")}
                </button>
                <button
                  type="button"
                  className="kv-btn"
                  onClick={() => onChange({ ...value, commands: value.commands.filter((_, j) => j !== i) })}
                >
                  {t("throwingChat.remove")}
                </button>
              </div>
            </li>
          ))}
        </ol>
        <div className="kv-row">
          <button
            type="button"
            className="kv-btn"
            data-testid="throwing-command-add"
            disabled={value.commands.length >= THROWING_STICKER.chat.commandsMax}
            onClick={() => onChange({ ...value, commands: [...value.commands, newCommand(value.commands)] })}
          >
            {t("throwingChat.add")}
          </button>
        </div>
      </fieldset>

      <ThrowingChatEmojiFieldset emoji={value.emoji} status={counters?.emojiStatus} onChange={(emoji) => onChange({ ...value, emoji })} />

      <ThrowingPaidEmojiFieldset emoji={value.paidEmoji} onChange={(paidEmoji) => onChange({ ...value, paidEmoji })} />
    </>
  );
}
