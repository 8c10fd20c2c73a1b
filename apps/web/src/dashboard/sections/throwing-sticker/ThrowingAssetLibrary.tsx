// The library of pictures and 3D models that throws can carry: the samples,
// then the streamer's uploads, with upload and delete. The program answers
// most refusals in the streamer's words, which the card shows as they are;
// the picture checks answer a code, which is shown as its sentence. After
// each change the library is listed again.
import { useCallback, useEffect, useRef, useState } from "react";
import { ApiError, apiErrorFrom, errorMessage } from "../../../lib/api";
import { looksLikeCode, useI18n, type MessageKey } from "../../../lib/i18n";
import { refusal, saying } from "../../../lib/routeFailure";
import { FileButton } from "../../../components/FileButton";
import { useConfirm } from "../../../components/ConfirmDialog";
import { ActionStatus, useAction } from "../../hooks";
import { api } from "../../../lib/endpoints";
import { fileSizeText } from "../../../lib/fileSize";
import { assetName } from "./samples";

export type ThrowingAsset = {
  id: string;
  name: string;
  kind: "image" | "mesh";
  builtin?: boolean;
  bytes?: number;
};

async function uploadAsset(file: File): Promise<ThrowingAsset> {
  const form = new FormData();
  form.append("file", file, file.name);
  try {
    return await api.throwing.addAsset<ThrowingAsset>(form);
  } catch (e) {
    // The reason goes on with the answer: the page finds the refusal's words by it.
    if (e instanceof ApiError)
      throw uploadRefusal(e.status, JSON.stringify({ error: e.code, message: e.message, reason: e.reason ?? undefined }));
    throw e;
  }
}

// The upload route passes the picture decoder's code ("image_too_large", ...)
// as the message of a plain refusal; taken as the error's code, it finds its
// sentence in the language tables like every other code.
export function uploadRefusal(status: number, bodyText: string): ApiError {
  const error = apiErrorFrom(status, bodyText);
  if (!looksLikeCode(error.message)) return error;
  return new ApiError(error.status, error.message.trim(), error.message, error.retryAfterSeconds);
}

export function ThrowingAssetLibrary() {
  const { t, language } = useI18n();
  const action = useAction();
  const confirm = useConfirm();
  const [assets, setAssets] = useState<ThrowingAsset[] | null>(null);
  // Worded when shown: a language switch rewords it without reading again,
  // which would put the stored copy over an unsaved edit.
  const [loadFailure, setLoadFailure] = useState<unknown>(null);
  const loadError = loadFailure === null ? null : errorMessage(loadFailure, t("errors.network"));
  const fileInput = useRef<HTMLInputElement>(null);
  // Raised after an upload, so the file field starts empty again.
  const [picked, setPicked] = useState(0);

  const load = useCallback(async () => {
    try {
      setAssets(await api.throwing.assets<ThrowingAsset>());
      setLoadFailure(null);
    } catch (e) {
      setLoadFailure(e);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const upload = () =>
    action.run(async () => {
      const file = fileInput.current?.files?.[0];
      if (!file) throw refusal("throwingAssets.chooseFirst");
      try {
        const added = await uploadAsset(file);
        setPicked((n) => n + 1);
        return saying("throwingAssets.uploaded", { name: added.name });
      } finally {
        await load();
      }
    });

  const remove = async (asset: ThrowingAsset) => {
    if (!(await confirm({ message: t("throwingAssets.deleteConfirm", { name: asset.name }), confirmLabel: t("throwingAssets.delete") })))
      return;
    await action.run(async () => {
      try {
        await api.throwing.deleteAsset(asset.id);
        return saying("throwingAssets.deleted", { name: asset.name });
      } finally {
        await load();
      }
    });
  };

  const uploads = assets?.filter((a) => !a.builtin) ?? [];
  return (
    <section className="kv-fieldset kv-throwing-assets" aria-labelledby="kv-throwing-assets-heading">
      <h3 id="kv-throwing-assets-heading">{t("throwingAssets.heading")}</h3>
      <p className="kv-muted">{t("throwingAssets.hint")}</p>
      {loadError && (
        <p className="kv-status__error" role="alert">
          {loadError}
        </p>
      )}
      <div className="kv-row">
        <div className="kv-field">
          <FileButton
            key={picked}
            ref={fileInput}
            label={t("throwingAssets.file")}
            onFile={() => undefined}
            data-testid="throwing-asset-file"
            accept=".png,.webp,.jpg,.jpeg,.gif,.obj,image/png,image/webp,image/jpeg,image/gif"
          />
        </div>
        <button type="button" className="kv-btn" data-testid="throwing-asset-upload" disabled={action.busy} onClick={() => void upload()}>
          {t("throwingAssets.upload")}
        </button>
      </div>
      <ActionStatus action={action} />
      {assets && (
        <ul className="kv-throwing-assets__list" data-testid="throwing-asset-list">
          {assets.map((asset) => (
            <li key={asset.id} data-testid={asset.builtin ? undefined : "throwing-asset-upload-row"}>
              <span className="kv-throwing-assets__name">{assetName(asset, t)}</span>
              <span className="kv-muted">
                {t(`throwingAssets.kind.${asset.kind}` as MessageKey)}
                {asset.builtin
                  ? ` · ${t("throwingAssets.builtin")}`
                  : asset.bytes !== undefined
                    ? ` · ${fileSizeText(asset.bytes, language)}`
                    : ""}
              </span>
              {!asset.builtin && (
                <button type="button" className="kv-btn kv-btn--small" disabled={action.busy} onClick={() => void remove(asset)}>
                  {t("throwingAssets.delete")}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {assets && uploads.length === 0 && <p className="kv-muted">{t("throwingAssets.empty")}</p>}
    </section>
  );
}
