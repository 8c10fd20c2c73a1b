// The skip hotkey: on or off, its combination, and the recording of a new
// combination from the keyboard.
import { useEffect, useRef, useState } from "react";
import { api } from "../../../lib/endpoints";
import { usePolledDocument } from "../../../lib/followedDocument";
import { useI18n } from "../../../lib/i18n";
import { musicRefusal, type Notice } from "./musicNotice";
import { CAPTURE_GIVE_UP_MS, HOTKEY_POLL_MS, captureStep, type HotkeyStatus, type MusicSettings } from "./musicSettings";

/** What the program's hotkey listener says of itself, read again every few seconds. */
export function useHotkeyStatus(): HotkeyStatus | null {
  const [status, setStatus] = useState<HotkeyStatus | null>(null);
  const { failure } = usePolledDocument(api.music.hotkey<HotkeyStatus>, setStatus, HOTKEY_POLL_MS);
  // A status that could not be read is not shown as the last one read.
  return failure === null ? status : null;
}

interface SkipHotkeyProps {
  hotkey: MusicSettings["skipHotkey"];
  status: HotkeyStatus | null;
  onChange: (hotkey: MusicSettings["skipHotkey"]) => void;
  /** A recorded combination, applied to the draft as it stands then. */
  onBinding: (binding: string) => void;
  onNotice: (notice: Notice) => void;
}

export function SkipHotkeyFieldset({ hotkey, status, onChange, onBinding, onNotice }: SkipHotkeyProps) {
  const { t } = useI18n();
  const [capturing, setCapturing] = useState(false);
  const captureEnd = useRef<(() => void) | null>(null);
  const startCapture = async () => {
    try {
      await api.music.captureHotkey(true);
    } catch (e) {
      onNotice({ ok: false, say: musicRefusal(e) });
      return;
    }
    setCapturing(true);
    let finished = false;
    const finish = (binding: string | null) => {
      if (finished) return;
      finished = true;
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("blur", onBlur);
      clearTimeout(giveUp);
      captureEnd.current = null;
      setCapturing(false);
      if (binding) onBinding(binding);
      void api.music.captureHotkey(false).catch(() => undefined);
    };
    const onKey = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopPropagation();
      const step = captureStep(event);
      if (step.kind === "cancel") finish(null);
      else if (step.kind === "binding") finish(step.binding);
    };
    const onBlur = () => finish(null);
    const giveUp = setTimeout(() => finish(null), CAPTURE_GIVE_UP_MS);
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("blur", onBlur);
    captureEnd.current = () => finish(null);
  };
  useEffect(() => () => captureEnd.current?.(), []);

  return (
    <fieldset className="kv-fieldset" data-testid="music-hotkey">
      <legend>{t("musicPlayer.hotkey")}</legend>
      <div className="kv-form kv-form--inline">
        <label className="kv-check">
          <input type="checkbox" checked={hotkey.enabled} onChange={(e) => onChange({ ...hotkey, enabled: e.target.checked })} />
          {t("musicPlayer.hotkeyEnabled")}
        </label>
        <span className="kv-hotkey-binding" data-testid="music-hotkey-binding">
          {hotkey.binding}
        </span>
        <button
          type="button"
          className="kv-btn kv-btn--small"
          disabled={capturing}
          onClick={() => void startCapture()}
          data-testid="music-hotkey-record"
        >
          {capturing ? t("musicPlayer.hotkeyRecording") : t("musicPlayer.hotkeyRecord")}
        </button>
      </div>
      {status && (
        <p className="kv-hint" data-testid="music-hotkey-state" data-state={status.state}>
          {t(`musicPlayer.hotkeyState.${status.state}`, { binding: status.binding })}
        </p>
      )}
    </fieldset>
  );
}
