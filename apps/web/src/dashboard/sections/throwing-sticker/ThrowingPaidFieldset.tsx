// What a paid sticker costs and which paid events throw: super stickers and
// donations, at a price per sticker.
import { useI18n } from "../../../lib/i18n";
import { groupDecimalText } from "../../../lib/money";
import { VndField, vndOrTyped } from "../../VndField";
import { Check } from "../../../components/form/ThrowingFormControls";
import { type ThrowingFieldsProps } from "./form";

export function ThrowingPaidFieldset({ form, onChange }: ThrowingFieldsProps) {
  const { t, language } = useI18n();
  return (
    <fieldset className="kv-fieldset">
      <legend>{t("throwingSticker.paid")}</legend>
      <div className="kv-checks">
        <Check
          label={t("throwingSticker.superSticker")}
          checked={form.superStickerEnabled}
          onChange={(v) => onChange({ superStickerEnabled: v })}
        />
        <Check label={t("throwingSticker.donation")} checked={form.donationEnabled} onChange={(v) => onChange({ donationEnabled: v })} />
      </div>
      <div className="kv-throwing__grid">
        <VndField
          label={t("throwingSticker.price")}
          value={form.pricePerStickerVnd}
          onChange={(text) => onChange({ pricePerStickerVnd: text })}
        />
      </div>
      <p className="kv-muted" data-testid="throwing-price-hint">
        {t("throwingAssets.priceHint", { price: groupDecimalText(vndOrTyped(form.pricePerStickerVnd, t), language) })}
      </p>
    </fieldset>
  );
}
