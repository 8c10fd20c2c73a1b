// The emoji of paid messages: which throw, and their size.
import { useI18n } from "../../../lib/i18n";
import { Field } from "../../../components/form/Field";
import { Check } from "../../../components/form/ThrowingFormControls";
import { type TriggerForm } from "./chatTriggersForm";

type PaidEmoji = TriggerForm["paidEmoji"];

export function ThrowingPaidEmojiFieldset({ emoji, onChange }: { emoji: PaidEmoji; onChange: (next: PaidEmoji) => void }) {
  const { t } = useI18n();
  return (
    <fieldset className="kv-fieldset" data-testid="throwing-paid-emoji">
      <legend>{t("throwingChat.paidEmoji")}</legend>
      <div className="kv-checks">
        <Check label={t("throwingChat.paidEmojiEnabled")} checked={emoji.enabled} onChange={(v) => onChange({ ...emoji, enabled: v })} />
        <Check label={t("throwingChat.firstOnly")} checked={emoji.firstOnly} onChange={(v) => onChange({ ...emoji, firstOnly: v })} />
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
