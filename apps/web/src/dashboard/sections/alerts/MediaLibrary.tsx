// The alerts' pictures and sounds: uploading one, the folders, each medium
// with its rename and delete (which names the kinds that use it, in the
// saved settings and in the editor's unsaved draft), and the folder files
// the program cannot use, greyed with their reason.
import { saying } from "../../../lib/routeFailure";
import { useState } from "react";
import {
  mediaUsers,
  unusableReason,
  uploadAlertMedia,
  type AlertMediaAsset,
  type AlertMediaLibrary,
  type AlertSettings,
} from "../../../lib/alerts";
import { useI18n } from "../../../lib/i18n";
import { FileButton } from "../../../components/FileButton";
import { useConfirm } from "../../../components/ConfirmDialog";
import { Field } from "../../../components/form/Field";
import { ActionStatus, useAction } from "../../hooks";
import { api, alertMediaUrl } from "../../../lib/endpoints";
import { deleteQuestion } from "./alertEditor";

export function MediaLibrary({
  library,
  settings,
  draft,
  onChanged,
}: {
  library: AlertMediaLibrary;
  settings: AlertSettings | null;
  /** The editor's copy while it holds unsaved edits; null without. */
  draft: AlertSettings | null;
  onChanged: () => Promise<void>;
}) {
  const { t } = useI18n();
  const action = useAction();
  const confirm = useConfirm();
  const [name, setName] = useState("");
  const [kind, setKind] = useState<"image" | "audio">("image");
  const [file, setFile] = useState<File | null>(null);

  const upload = () =>
    action.run(async () => {
      const asset = await uploadAlertMedia(name, kind, file);
      await onChanged();
      setName("");
      return saying("alerts.uploaded", { name: asset.name });
    });
  const rename = (asset: AlertMediaAsset) =>
    action.run(async () => {
      const next = window.prompt(t("alerts.rename"), asset.name);
      if (next === null) return;
      await api.alerts.renameMedia(asset.id, next);
      await onChanged();
      return saying("alerts.renamed");
    });
  // A damaged upload is removed the same way: the program still knows it by its id.
  const remove = async (asset: Pick<AlertMediaAsset, "id" | "name">) => {
    const message = deleteQuestion(asset.name, settings ? mediaUsers(settings, asset.id) : [], draft ? mediaUsers(draft, asset.id) : [], t);
    if (!(await confirm({ message, confirmLabel: t("common.delete") }))) return;
    await action.run(async () => {
      await api.alerts.deleteMedia(asset.id);
      await onChanged();
      return saying("alerts.deleted");
    });
  };
  const refresh = () =>
    action.run(async () => {
      await api.alerts.refreshMedia();
      await onChanged();
      return saying("alerts.refreshed");
    });
  const open = (folder: "image" | "audio") =>
    action.run(async () => {
      await api.alerts.openMediaFolder(folder);
    });

  return (
    <div className="kv-alerts__library">
      <h3>{t("alerts.library")}</h3>
      <form
        noValidate
        className="kv-alerts__upload"
        onSubmit={(e) => {
          e.preventDefault();
          void upload();
        }}
      >
        <Field label={t("alerts.uploadName")} value={name} onChange={(e) => setName(e.target.value)} />
        <label className="kv-field">
          <span>{t("alerts.uploadKind")}</span>
          <select value={kind} onChange={(e) => setKind(e.target.value as "image" | "audio")}>
            <option value="image">{t("alerts.kind.image")}</option>
            <option value="audio">{t("alerts.kind.audio")}</option>
          </select>
        </label>
        <div className="kv-field">
          <span>{t("alerts.uploadFile")}</span>
          <FileButton label={t("common.chooseFile")} onFile={setFile} />
        </div>
        <button type="submit" disabled={action.busy}>
          {t("alerts.upload")}
        </button>
      </form>
      <div className="kv-alerts__buttons">
        <button type="button" onClick={() => void refresh()} disabled={action.busy}>
          {t("alerts.refresh")}
        </button>
        <button type="button" onClick={() => void open("image")} disabled={action.busy}>
          {t("alerts.openImages")}
        </button>
        <button type="button" onClick={() => void open("audio")} disabled={action.busy}>
          {t("alerts.openSounds")}
        </button>
      </div>
      <ActionStatus action={action} />
      {library.assets.length === 0 && !library.unusable?.length ? (
        <p className="kv-muted">{t("alerts.libraryEmpty")}</p>
      ) : (
        <ul className="kv-alerts__media">
          {library.assets.map((asset) => (
            <li key={asset.id} data-asset={asset.id}>
              {asset.kind === "image" ? (
                <img src={alertMediaUrl(asset.id)} alt="" loading="lazy" />
              ) : (
                <span className="kv-alerts__sound" aria-hidden="true">
                  ♪
                </span>
              )}
              <span className="kv-alerts__name">{asset.name}</span>
              <span className="kv-muted">
                {asset.source === "upload" ? t("alerts.source.upload") : t("alerts.source.folder")}
                {asset.durationMs ? ` · ${(asset.durationMs / 1000).toFixed(1)} s` : ""}
              </span>
              {asset.source === "upload" && (
                <span className="kv-alerts__actions">
                  <button type="button" onClick={() => void rename(asset)}>
                    {t("alerts.rename")}
                  </button>
                  <button type="button" onClick={() => void remove(asset)}>
                    {t("common.delete")}
                  </button>
                </span>
              )}
            </li>
          ))}
          {library.unusable?.map((file) => (
            <li key={file.id} className="kv-alerts__unusable" data-unusable={file.id} aria-disabled="true">
              <span className="kv-alerts__sound" aria-hidden="true">
                ⚠
              </span>
              <span className="kv-alerts__name">{file.name}</span>
              <span className="kv-alerts__reason">
                {t("alerts.unusable.label")}: {unusableReason(file, t)}
              </span>
              {file.source === "upload" && (
                <span className="kv-alerts__actions">
                  <button type="button" onClick={() => void remove(file)}>
                    {t("common.delete")}
                  </button>
                </span>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
