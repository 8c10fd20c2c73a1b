// The Warudo bridge plug-in on the avatar connection panel: the install
// button with its advanced folder field, the plug-in's update state and the
// bridge's warning about the camera. The installer's refusals arrive as
// sentences and are shown as they are.
import { useState } from "react";
import { TABLES, useI18n, type MessageKey } from "../../../lib/i18n";
import { refusal, saying } from "../../../lib/routeFailure";
import { Field } from "../../../components/form/Field";
import { ActionStatus, useAction } from "../../hooks";
import { api } from "../../../lib/endpoints";

export interface WarudoUpdate {
  state?: string;
  reason?: string;
  targetVersion?: string;
}

export function WarudoBridgePanel({ update, warning }: { update?: WarudoUpdate; warning?: string | null }) {
  const { t } = useI18n();
  const action = useAction();
  const [advanced, setAdvanced] = useState(false);
  const [folder, setFolder] = useState("");
  const known = (key: string) => {
    const text = t(key as MessageKey, { version: update?.targetVersion ?? "" });
    return text === key ? null : text;
  };
  const stateText = update?.state ? known(`warudoBridge.update.${update.state}`) : null;
  const reasonText = update?.reason ? known(`warudoBridge.reason.${update.reason}`) : null;
  const warningText = warning ? known(`warudoBridge.warning.${warning}`) : null;

  const install = () =>
    action.run(async () => {
      const body = folder.trim() === "" ? {} : { folder };
      try {
        await api.throwing.warudoSetup(body);
      } catch (e) {
        // The server's own codes become texts here; its sentences pass through.
        const message = e instanceof Error ? e.message : String(e);
        const key = `warudoBridge.error.${message}`;
        if (key in TABLES.vi) throw refusal(key as MessageKey, { version: update?.targetVersion ?? "" }, e);
        throw new Error(message, { cause: e });
      }
      return saying("warudoBridge.done");
    });

  return (
    <fieldset className="kv-fieldset" data-testid="warudo-bridge">
      <legend>{t("warudoBridge.heading")}</legend>
      <p className="kv-muted">{t("warudoBridge.hint")}</p>
      {stateText && (
        <p data-testid="warudo-update-state">
          {t("warudoBridge.update", { state: stateText })}
          {reasonText && <span className="kv-muted"> {reasonText}</span>}
        </p>
      )}
      {warningText && (
        <p className="kv-avatar-connection__short" role="alert" data-testid="warudo-warning">
          <strong>{warningText}</strong>
        </p>
      )}
      <div className="kv-row">
        <button
          type="button"
          className="kv-btn kv-btn--primary"
          data-testid="warudo-setup"
          disabled={action.busy}
          onClick={() => void install()}
        >
          {t("warudoBridge.setup")}
        </button>
        <button
          type="button"
          className="kv-btn"
          aria-expanded={advanced}
          data-testid="warudo-advanced"
          onClick={() => setAdvanced(!advanced)}
        >
          {t("warudoBridge.advanced")}
        </button>
      </div>
      {advanced && (
        <div>
          <Field label={t("warudoBridge.folder")} value={folder} data-testid="warudo-folder" onChange={(e) => setFolder(e.target.value)} />
          <p className="kv-muted">{t("warudoBridge.folderHint")}</p>
        </div>
      )}
      <ActionStatus action={action} />
    </fieldset>
  );
}
