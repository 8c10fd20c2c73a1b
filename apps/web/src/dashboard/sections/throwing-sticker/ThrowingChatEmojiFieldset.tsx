// The emoji of chat messages: the feed's state, which emoji throw, and their size.
import { useI18n } from "../../../lib/i18n";
import { Field } from "../../../components/form/Field";
import { Check } from "../../../components/form/ThrowingFormControls";
import { type EmojiForm } from "./chatTriggersForm";

/** The emoji feed's states, each with its words. */
const EMOJI_STATES = new Set(["waiting", "live", "unavailable"]);

export function ThrowingChatEmojiFieldset({
  emoji,
  status,
  onChange,
}: {
  emoji: EmojiForm;
  /** The emoji feed's state, as the program reports it. */
  status: string | undefined;
  onChange: (next: EmojiForm) => void;
}) {
  const { t } = useI18n();
  return (
    <fieldset className="kv-fieldset" data-testid="throwing-chat-emoji">
      <legend>{t("throwingChat.emoji")}</legend>
      {status && (
        <p className="kv-muted" data-testid="throwing-emoji-status">
          {t("throwingChat.emojiStatus", {
            status: t(EMOJI_STATES.has(status) ? `throwingChat.emojiStatus.${status}` : "throwingChat.emojiStatus.other"),
          })}
        </p>
      )}
      <div className="kv-checks">
        <Check label={t("throwingChat.emojiEnabled")} checked={emoji.enabled} onChange={(v) => onChange({ ...emoji, enabled: v })} />
        <Check label={t("throwingChat.firstOnly")} checked={emoji.firstOnly} onChange={(v) => onChange({ ...emoji, firstOnly: v })} />
        <Check label={t("throwingChat.membersOnly")} checked={emoji.membersOnly} onChange={(v) => onChange({ ...emoji, membersOnly: v })} />
        <Check
          label={t("throwingChat.includeStandard")}
          checked={emoji.includeStandard}
          onChange={(v) => onChange({ ...emoji, includeStandard: v })}
        />
      </div>
      <div className="kv-throwing__grid">
        <Field
          label={t("throwingChat.emojiSize")}
          inputMode="decimal"
          value={emoji.sizePercent}
          onChange={(e) => onChange({ ...emoji, sizePercent: e.target.value })}
        />
      </div>
    </fieldset>
  );
}
