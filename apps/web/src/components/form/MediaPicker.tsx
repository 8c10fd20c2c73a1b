// An emote-wall rule's picture and sound, chosen from the alert media library by picture
// and by name, or uploaded into it from here.
import { useEffect, useId, useRef } from "react";
import type { AlertMediaAsset } from "../../lib/alerts";
import { alertMediaUrl } from "../../lib/endpoints";
import { useI18n } from "../../lib/i18n";

function UploadButton({ label, accept, onFile }: { label: string; accept: string; onFile: (file: File) => void }) {
  return (
    <label className="kv-btn kv-btn--small kv-emote-upload">
      {label}
      <input
        type="file"
        accept={accept}
        className="kv-sr"
        onChange={(e) => {
          const file = e.target.files?.[0];
          e.target.value = "";
          if (file) onFile(file);
        }}
      />
    </label>
  );
}

export function WallImagePicker({
  assets,
  value,
  invalid,
  onChange,
  onUpload,
}: {
  assets: AlertMediaAsset[];
  value: string;
  invalid: boolean;
  onChange: (id: string) => void;
  onUpload: (file: File) => void;
}) {
  const { t } = useI18n();
  const labelId = useId();
  const images = assets.filter((a) => a.kind === "image");
  const missing = value !== "" && !images.some((a) => a.id === value);
  return (
    <div className={`kv-emote-media${invalid ? " kv-emote-field--invalid" : ""}`}>
      <span className="kv-emote-media__label" id={labelId}>
        {t("emoteWall.media.pickImage")}
      </span>
      {images.length === 0 ? (
        <p className="kv-hint">{t("emoteWall.media.noImages")}</p>
      ) : (
        <div className="kv-emote-media__grid" role="radiogroup" aria-labelledby={labelId}>
          {images.map((asset) => (
            <button
              key={asset.id}
              type="button"
              role="radio"
              aria-checked={asset.id === value}
              className="kv-emote-media__tile"
              onClick={() => onChange(asset.id)}
            >
              <img src={alertMediaUrl(asset.id)} alt="" loading="lazy" />
              <span>{asset.name}</span>
            </button>
          ))}
        </div>
      )}
      {missing && <p className="kv-error-text">{t("emoteWall.media.missing")}</p>}
      <UploadButton label={t("emoteWall.media.uploadImage")} accept="image/png,image/jpeg,image/gif,image/webp" onFile={onUpload} />
    </div>
  );
}

export function SoundPicker({
  assets,
  value,
  volume,
  invalid,
  onChange,
  onUpload,
}: {
  assets: AlertMediaAsset[];
  value: string;
  volume: number;
  invalid: boolean;
  onChange: (id: string) => void;
  onUpload: (file: File) => void;
}) {
  const { t } = useI18n();
  const sounds = assets.filter((a) => a.kind === "audio");
  const playing = useRef<HTMLAudioElement | null>(null);
  useEffect(() => () => playing.current?.pause(), []);
  const listen = (id: string) => {
    playing.current?.pause();
    const audio = new Audio(alertMediaUrl(id));
    audio.volume = Math.min(1, Math.max(0, (Number.isFinite(volume) ? volume : 50) / 100));
    playing.current = audio;
    void audio.play().catch(() => undefined);
  };
  const missing = value !== "" && !sounds.some((a) => a.id === value);
  return (
    <div className={`kv-emote-media${invalid ? " kv-emote-field--invalid" : ""}`}>
      <div className="kv-emote-media__list" role="radiogroup" aria-label={t("emoteWall.field.soundId")}>
        <label className="kv-check">
          <input type="radio" checked={value === ""} onChange={() => onChange("")} />
          {t("emoteWall.media.silence")}
        </label>
        {sounds.map((asset) => (
          <div key={asset.id} className="kv-emote-media__sound">
            <label className="kv-check">
              <input type="radio" checked={asset.id === value} onChange={() => onChange(asset.id)} />
              {asset.name}
            </label>
            <button type="button" className="kv-btn kv-btn--small kv-btn--ghost" onClick={() => listen(asset.id)}>
              {t("emoteWall.media.listen")}
            </button>
          </div>
        ))}
      </div>
      {sounds.length === 0 && <p className="kv-hint">{t("emoteWall.media.noSounds")}</p>}
      {missing && <p className="kv-error-text">{t("emoteWall.media.missing")}</p>}
      <UploadButton label={t("emoteWall.media.uploadSound")} accept="audio/wav,audio/x-wav,audio/mpeg,.wav,.mp3" onFile={onUpload} />
    </div>
  );
}
