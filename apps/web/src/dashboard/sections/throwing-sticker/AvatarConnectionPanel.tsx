// The avatar program's connection on the throwing sticker's page: what the
// streamer should do for the output's current state, the button that asks
// VTube Studio for the permission again, and the calibration window with a
// region typed in as four numbers (the overlay page in OBS drags it).
import { useState } from "react";
import { refusal, saying } from "../../../lib/routeFailure";
import { useI18n, type MessageKey } from "../../../lib/i18n";
import { Field } from "../../../components/form/Field";
import { ActionStatus, useAction } from "../../hooks";
import type { ThrowingStatus } from "./form";
import { WarudoBridgePanel, type WarudoUpdate } from "./WarudoBridgePanel";
import { api } from "../../../lib/endpoints";

export interface AvatarStatus extends ThrowingStatus {
  calibrating?: boolean;
  calibrationTarget?: "vts" | "obs" | null;
  calibrationRevision?: number;
  warudo?: { warning?: string | null } | null;
  warudoUpdate?: WarudoUpdate;
}

// The guidance for a state, or null when the state needs none.
export function avatarGuidance(
  state: string,
  port: number,
  t: (key: MessageKey, values?: Record<string, string | number>) => string,
): { long: string; short: string } | null {
  for (const prefix of ["avatarOutputs.guide.", "avatarOutputs.vmc.", "avatarOutputs.warudo."]) {
    const key = `${prefix}${state}` as MessageKey;
    const long = t(key, { port });
    if (long === key) continue;
    const shortKey = `avatarOutputs.short.${state}` as MessageKey;
    const short = t(shortKey, { port });
    return { long, short: short === shortKey ? long : short };
  }
  return null;
}

// Shown for these codes: the program waits for the streamer or is retrying.
const RETRY_STATES = new Set([
  "vts_permission_required",
  "vts_image_permission_required",
  "vts_token_unreadable",
  "vts_permission_pending",
  "vts_menu_open",
  "vts_authorization_timeout",
  "vts_image_permission_timeout",
  "vts_invalid_response",
  "vts_request_rejected",
  "vts_scene_full",
  "vts_unreachable",
  "vts_timeout",
  "vts_disconnected",
]);

export function AvatarConnectionPanel({ status, onStatus }: { status: AvatarStatus; onStatus: (next: AvatarStatus) => void }) {
  const { t } = useI18n();
  const action = useAction();
  const settings = status.settings as Record<string, unknown>;
  const software = String(settings.software ?? "");
  const port = Number(settings.vtsPort ?? 8001);
  const guidance = avatarGuidance(status.state, port, t);
  const point = (settings.obsTarget ?? { x: 0.5, y: 0.35 }) as { x: number; y: number };
  const [region, setRegion] = useState({
    x: String(point.x),
    y: String(point.y),
    width: String(settings.portraitWidth ?? 0.3),
    height: String(settings.portraitHeight ?? 0.6),
  });

  const calibrate = (enabled: boolean, overlay: boolean) =>
    action.run(async () => {
      onStatus(await api.throwing.calibrate<AvatarStatus>(enabled, overlay));
    });

  const saveRegion = () =>
    action.run(async () => {
      const numbers = [region.x, region.y, region.width, region.height].map((v) => Number(v.replace(",", ".")));
      if (numbers.some((n) => !Number.isFinite(n))) throw refusal("avatarOutputs.numberInvalid");
      const [x, y, width, height] = numbers;
      const next = await api.throwing.calibrationGeometry<AvatarStatus>({
        target: status.calibrationTarget ?? "obs",
        point: { x, y },
        width,
        height,
        calibrationRevision: status.calibrationRevision ?? 0,
        commit: true,
      });
      onStatus(next);
      return saying("avatarOutputs.regionSaved");
    });

  return (
    <section className="kv-fieldset kv-avatar-connection" aria-labelledby="kv-avatar-connection-heading">
      <h3 id="kv-avatar-connection-heading">{t("avatarOutputs.heading")}</h3>
      {guidance && (
        <div aria-live="polite" data-testid="avatar-guidance">
          <p className="kv-avatar-connection__short">
            <strong>{guidance.short}</strong>
          </p>
          {guidance.long !== guidance.short && <p className="kv-muted">{guidance.long}</p>}
        </div>
      )}
      {software === "vtube_studio" && RETRY_STATES.has(status.state) && (
        <div className="kv-row">
          <button
            type="button"
            className="kv-btn kv-btn--primary"
            data-testid="avatar-retry"
            disabled={action.busy}
            onClick={() =>
              action.run(async () => {
                await api.throwing.retryAvatar();
                return saying("avatarOutputs.retried");
              })
            }
          >
            {t("avatarOutputs.retry")}
          </button>
        </div>
      )}
      {software === "warudo" && <WarudoBridgePanel update={status.warudoUpdate} warning={status.warudo?.warning} />}
      <fieldset className="kv-fieldset">
        <legend>{t("avatarOutputs.calibration")}</legend>
        <p className="kv-muted" data-testid="avatar-calibration-state">
          {status.calibrating
            ? t("avatarOutputs.calibrationOpenNow", { target: status.calibrationTarget ?? "obs" })
            : t("avatarOutputs.calibrationClosed")}
        </p>
        <div className="kv-row">
          {!status.calibrating && (
            <button
              type="button"
              className="kv-btn"
              data-testid="avatar-calibrate"
              disabled={action.busy}
              onClick={() => void calibrate(true, false)}
            >
              {t("avatarOutputs.calibrationOpen")}
            </button>
          )}
          {status.calibrating && software === "vtube_studio" && status.calibrationTarget === "vts" && (
            <button type="button" className="kv-btn" disabled={action.busy} onClick={() => void calibrate(true, true)}>
              {t("avatarOutputs.calibrationObs")}
            </button>
          )}
          {status.calibrating && (
            <button
              type="button"
              className="kv-btn"
              data-testid="avatar-calibrate-close"
              disabled={action.busy}
              onClick={() => void calibrate(false, status.calibrationTarget === "obs" && software === "vtube_studio")}
            >
              {t("avatarOutputs.calibrationClose")}
            </button>
          )}
        </div>
        {status.calibrating && (
          <div className="kv-throwing__grid">
            <Field
              label={t("avatarOutputs.regionX")}
              inputMode="decimal"
              value={region.x}
              onChange={(e) => setRegion({ ...region, x: e.target.value })}
            />
            <Field
              label={t("avatarOutputs.regionY")}
              inputMode="decimal"
              value={region.y}
              onChange={(e) => setRegion({ ...region, y: e.target.value })}
            />
            <Field
              label={t("avatarOutputs.regionWidth")}
              inputMode="decimal"
              value={region.width}
              onChange={(e) => setRegion({ ...region, width: e.target.value })}
            />
            <Field
              label={t("avatarOutputs.regionHeight")}
              inputMode="decimal"
              value={region.height}
              onChange={(e) => setRegion({ ...region, height: e.target.value })}
            />
            <button
              type="button"
              className="kv-btn"
              data-testid="avatar-region-save"
              disabled={action.busy}
              onClick={() => void saveRegion()}
            >
              {t("avatarOutputs.regionSave")}
            </button>
          </div>
        )}
      </fieldset>
      <ActionStatus action={action} />
    </section>
  );
}
