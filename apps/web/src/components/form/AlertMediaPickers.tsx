// The alert editor's media choosers: a picture by its picture and a chime by
// its name and sound, from the starter media and the media library.
import { useEffect, useRef, type ReactNode } from "react";
import { STARTER_IMAGES, STARTER_SOUNDS, chimeUrl, starterPosterUrl, type AlertMediaAsset } from "../../lib/alerts";
import { useI18n, type MessageKey } from "../../lib/i18n";
import { alertMediaUrl } from "../../lib/endpoints";

interface Choice {
  id: string | null;
  name: string;
  picture?: string;
  source: "none" | "starter" | "upload" | "folder";
  durationMs?: number | null;
  sound?: string;
}

function sourceOf(asset: AlertMediaAsset): Choice["source"] {
  return asset.source === "upload" ? "upload" : "folder";
}

function ChoiceButton({ choice, picked, onPick, extra }: { choice: Choice; picked: boolean; onPick: () => void; extra?: ReactNode }) {
  const { t } = useI18n();
  const sourceLabel =
    choice.source === "starter"
      ? t("alerts.source.starter")
      : choice.source === "upload"
        ? t("alerts.source.upload")
        : choice.source === "folder"
          ? t("alerts.source.folder")
          : "";
  return (
    <li className="kv-alerts__choice" data-picked={picked || undefined}>
      <button type="button" aria-pressed={picked} data-media-choice={choice.id ?? ""} onClick={onPick}>
        {choice.picture !== undefined && (
          <span className="kv-alerts__thumb" aria-hidden="true">
            {choice.picture && <img src={choice.picture} alt="" loading="lazy" />}
          </span>
        )}
        <span className="kv-alerts__choice-name">{choice.name}</span>
        {(sourceLabel || choice.durationMs) && (
          <span className="kv-muted kv-alerts__choice-meta">
            {sourceLabel}
            {choice.durationMs ? ` · ${t("alerts.chime.seconds", { seconds: (choice.durationMs / 1000).toFixed(1) })}` : ""}
          </span>
        )}
      </button>
      {extra}
    </li>
  );
}

export function AlertImagePicker({
  value,
  assets,
  onChange,
}: {
  value: string | null;
  assets: AlertMediaAsset[];
  onChange: (id: string | null) => void;
}) {
  const { t } = useI18n();
  const choices: Choice[] = [
    { id: null, name: t("alerts.noMedia"), picture: "", source: "none" },
    ...STARTER_IMAGES.map((name) => ({
      id: `starter:${name}`,
      name: t(`alerts.starter.${name}` as MessageKey),
      picture: starterPosterUrl(name),
      source: "starter" as const,
    })),
    ...assets.filter((a) => a.kind === "image").map((a) => ({ id: a.id, name: a.name, picture: alertMediaUrl(a.id), source: sourceOf(a) })),
  ];
  return (
    <ul className="kv-alerts__choices kv-alerts__choices--images" aria-label={t("alerts.media")}>
      {choices.map((c) => (
        <ChoiceButton key={c.id ?? "none"} choice={c} picked={value === c.id} onPick={() => onChange(c.id)} />
      ))}
    </ul>
  );
}

export function ChimePicker({
  value,
  assets,
  volume,
  onChange,
}: {
  value: string | null;
  assets: AlertMediaAsset[];
  volume: number;
  onChange: (id: string | null) => void;
}) {
  const { t } = useI18n();
  const playing = useRef<HTMLAudioElement | null>(null);
  useEffect(() => () => playing.current?.pause(), []);
  const play = (id: string) => {
    playing.current?.pause();
    const audio = new Audio(chimeUrl(id));
    audio.volume = Math.max(0, Math.min(100, volume)) / 100;
    playing.current = audio;
    void audio.play().catch(() => undefined);
  };
  const choices: Choice[] = [
    { id: null, name: t("alerts.noMedia"), source: "none" },
    ...STARTER_SOUNDS.map(([stem, ms]) => ({
      id: `starter:${stem}`,
      name: t(`alerts.sound.${stem}` as MessageKey),
      durationMs: ms,
      source: "starter" as const,
    })),
    ...assets.filter((a) => a.kind === "audio").map((a) => ({ id: a.id, name: a.name, durationMs: a.durationMs, source: sourceOf(a) })),
  ];
  return (
    <ul className="kv-alerts__choices kv-alerts__choices--sounds" aria-label={t("alerts.chime")}>
      {choices.map((c) => (
        <ChoiceButton
          key={c.id ?? "none"}
          choice={c}
          picked={value === c.id}
          onPick={() => onChange(c.id)}
          extra={
            c.id && (
              <button
                type="button"
                className="kv-alerts__play"
                onClick={() => play(c.id as string)}
                aria-label={`${t("alerts.chime.play")}: ${c.name}`}
              >
                ▶
              </button>
            )
          }
        />
      ))}
    </ul>
  );
}
