// The configuration export: a password-sealed package of the settings and
// media, downloaded as a file.
import { useState } from "react";
import { ApiError, REASON_HEADER, apiErrorFrom, loadAdminToken, networkError } from "../../../lib/api";
import { reasonByCode } from "../../../lib/alerts";
import { api } from "../../../lib/endpoints";
import { errorText, translator, useI18n } from "../../../lib/i18n";
import { saying, sayingFailure, type Said } from "../../../lib/routeFailure";
import { attachmentName, leftOutFiles, passwordLongEnough, type LeftOutFile } from "./configuration";

function authHeaders(): Record<string, string> {
  const token = loadAdminToken();
  return token ? { Authorization: `Bearer ${token}` } : {};
}

interface ConfigurationStepProps {
  busy: boolean;
  onBusy: (busy: boolean) => void;
  /** The card's one error line: null clears it. */
  onError: (error: Said | null) => void;
}

export function ConfigurationExport({ busy, onBusy, onError }: ConfigurationStepProps) {
  const { t } = useI18n();
  const [exportPassword, setExportPassword] = useState("");
  const [exportedName, setExportedName] = useState<string | null>(null);
  const [leftOut, setLeftOut] = useState<LeftOutFile[]>([]);

  const exportPackage = async () => {
    onError(null);
    setExportedName(null);
    setLeftOut([]);
    if (!passwordLongEnough(exportPassword)) {
      onError(saying("configuration.passwordShort"));
      return;
    }
    onBusy(true);
    try {
      let response: Response;
      try {
        response = await api.system.exportConfiguration(exportPassword, authHeaders());
      } catch {
        throw networkError();
      }
      if (!response.ok)
        throw apiErrorFrom(
          response.status,
          await response.text(),
          response.headers.get("Retry-After"),
          response.headers.get(REASON_HEADER),
        );
      const name = attachmentName(response.headers.get("Content-Disposition"));
      const url = URL.createObjectURL(await response.blob());
      const link = document.createElement("a");
      link.href = url;
      link.download = name;
      link.click();
      setTimeout(() => URL.revokeObjectURL(url), 10_000);
      setExportPassword("");
      setExportedName(name);
      // The answer says only how many files were left out; their list,
      // however long, is read from its own route.
      const id = response.headers.get("x-korvanel-export-id");
      if (id && Number(response.headers.get("x-korvanel-left-out-count") ?? "0") > 0) {
        setLeftOut(leftOutFiles(await api.system.exportLeftOut<unknown>(id)));
      }
    } catch (e) {
      // An uploaded medium the package must carry but cannot: named, with the
      // media check's reason in this page's words.
      if (e instanceof ApiError && e.code === "configuration_media_unusable") {
        const file = String(e.details.path ?? "");
        const check = String(e.details.check ?? "");
        onError((language) =>
          translator(language)("configuration.export.mediaUnusable", { file, reason: errorText(check, e.message, language) }),
        );
        return;
      }
      onError(sayingFailure(e));
    } finally {
      onBusy(false);
    }
  };

  return (
    <>
      <h3>{t("configuration.export.heading")}</h3>
      <form
        className="kv-form"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          void exportPackage();
        }}
      >
        <label className="kv-field">
          {t("configuration.password")}
          <input
            type="password"
            autoComplete="new-password"
            value={exportPassword}
            onChange={(e) => setExportPassword(e.target.value)}
            data-testid="configuration-export-password"
          />
        </label>
        <div className="kv-actions">
          <button type="submit" className="kv-btn kv-btn--primary" disabled={busy} data-testid="configuration-export">
            {t("configuration.export")}
          </button>
        </div>
      </form>
      {exportedName && (
        <p className="kv-status" data-testid="configuration-exported">
          {t("configuration.exported", { name: exportedName })}
        </p>
      )}
      {leftOut.length > 0 && (
        <div className="kv-status kv-configuration__paths" data-testid="configuration-left-out">
          <p>{t("configuration.leftOut", { count: leftOut.length })}</p>
          <ul>
            {/* Two folders may hold one name: the place in the list keeps each row apart. */}
            {leftOut.map((file, place) => (
              <li key={`${place}:${file.path}`}>
                {file.path}: {reasonByCode(file.code, file.message, t)}
              </li>
            ))}
          </ul>
        </div>
      )}
    </>
  );
}
