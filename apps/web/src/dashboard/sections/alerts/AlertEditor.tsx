// The alert editor: for each platform its card, text, colours and voice, and
// for each kind of alert its display interface, palette, templates, picture
// and chime, bounded as the settings route bounds them. Kinds are added from
// those the program says the platform's sources send, and a source whose
// events would meet no kind is named. A live sample draws the draft with the
// overlay's own renderer; saving and the overlay preview go through the
// program's routes.
import { useEffect, useRef, useState } from "react";
import { ApiError, WordedError } from "../../../lib/api";
import {
  ALERT_PLATFORMS,
  PROFILE_BOUNDS,
  kindsMissingMedia,
  previewKindFor,
  profileProblems,
  sampleItem,
  unmatchedKinds,
  type AlertKinds,
  type AlertMediaLibrary,
  type AlertPlatform,
  type AlertProfile,
  type AlertSettings,
  type AlertVariant,
  type LocalVoice,
  type ProfileProblem,
} from "../../../lib/alerts";
import { errorText, looksLikeCode, translator, useI18n, type MessageKey, type Translate } from "../../../lib/i18n";
import { failureText, refusal, saying, worded, type Said } from "../../../lib/routeFailure";
import type { UiLanguage } from "../../../lib/types";
import { NewerCopyNotice, useOverwriteCheck } from "../../documents";
import { useAction, useDraft } from "../../hooks";
import { useConfirm } from "../../../components/ConfirmDialog";
import { kindsInOrder, presentedPreview, previewSentText, withKind, withProfile, withVoice } from "./alertEditor";
import { AlertKindFieldset } from "./AlertKindFieldset";
import { AlertProfileFields } from "./AlertProfileFields";
import { AlertSampleAside } from "./AlertSampleAside";
import { AlertUnmatched } from "./AlertUnmatched";
import { AlertsOffNotice, kindLabel, kindsText, platformLabel, Tabs } from "./alertParts";
import { api } from "../../../lib/endpoints";

/** The code of a save refused for a picture or sound the library no longer holds. */
const MEDIA_MISSING = "alert_media_missing";

/** How long the editor waits for its test alert to be presented. */
const LISTEN_WAIT_MS = 45_000;
const LISTEN_POLL_MS = 300;

/** The settings route answers its validation codes as the message of a bad request. */
function alertError(error: unknown, language: UiLanguage): string {
  const t = translator(language);
  if (error instanceof ApiError && looksLikeCode(error.message)) {
    const sentence = errorText(error.message, "", language);
    if (sentence !== t("errors.generic")) return sentence;
  }
  return failureText(error, t("errors.network"), language);
}

function problemText(problem: ProfileProblem, platform: AlertPlatform, t: Translate): string {
  const field = `${platformLabel(platform, t)} · ${t(`alerts.${problem.field}` as MessageKey)}`;
  if (problem.kind === "range") return t("alerts.problem.range", { field, ...PROFILE_BOUNDS[problem.field] });
  if (problem.kind === "template") return t("alerts.problem.template", { field, kind: kindLabel(problem.variant, t) });
  if (problem.kind === "emptyTemplate") return t("alerts.problem.emptyTemplate", { field, kind: kindLabel(problem.variant, t) });
  return t(problem.kind === "color" ? "alerts.problem.color" : "alerts.problem.text", { field });
}

export function AlertEditor({
  settings,
  library,
  kinds: offered,
  sources,
  onSaved,
  onDraft,
}: {
  settings: AlertSettings;
  library: AlertMediaLibrary;
  kinds: AlertKinds;
  /** The sources the streamer set up, by their connection names. */
  sources: string[];
  onSaved: (next: AlertSettings) => void;
  /** Told the form's copy while it holds unsaved edits (null without), so the media library counts what it uses. */
  onDraft?: (draft: AlertSettings | null) => void;
}) {
  const { t } = useI18n();
  const action = useAction();
  const confirm = useConfirm();
  const [draft, setDraft, discard, newer] = useDraft<AlertSettings>(settings, settings);
  const mayOverwrite = useOverwriteCheck(newer);
  const [platform, setPlatform] = useState<AlertPlatform>("youtube");
  const [chosenKind, setKind] = useState<string>("");
  const listening = useRef<HTMLAudioElement | null>(null);

  const profile = draft[platform];
  const kinds = kindsInOrder(platform, Object.keys(profile.variants));
  const kind = kinds.includes(chosenKind) ? chosenKind : (kinds[0] ?? "");
  const variant: AlertVariant | undefined = profile.variants[kind];
  const dirty = JSON.stringify(draft) !== JSON.stringify(settings);
  // An untouched form follows the saved copy, so only an edited one is told.
  useEffect(() => onDraft?.(dirty ? draft : null), [dirty, draft, onDraft]);
  const problems = ALERT_PLATFORMS.flatMap((p) => profileProblems(draft[p]).map((problem) => problemText(problem, p, t)));
  const sample = sampleItem(platform, kind);
  const platformKinds = offered.platforms.find((p) => p.platform === platform)?.kinds ?? [];
  const addable = kindsInOrder(
    platform,
    platformKinds.map((k) => k.kind).filter((k) => !(k in profile.variants)),
  );
  const kept = platformKinds.find((k) => k.kind === kind)?.kept ?? false;
  // Real donations follow the saved document, so the missing kinds are read there.
  const unmatched = unmatchedKinds(settings, offered, sources);

  const editProfile = (change: Partial<AlertProfile>) => setDraft(withProfile(draft, platform, { ...profile, ...change }));
  const editVariant = (change: Partial<AlertVariant>) => {
    if (!variant) return;
    editProfile({ variants: { ...profile.variants, [kind]: { ...variant, ...change } } });
  };

  const addKind = (target: AlertPlatform, name: string) => {
    const start = offered.platforms.find((p) => p.platform === target)?.kinds.find((k) => k.kind === name);
    if (!start) return;
    setDraft(withKind(draft, target, name, start.variant));
    setPlatform(target);
    setKind(name);
    void action.run(async () => worded((t) => t("alerts.kinds.added", { kind: kindLabel(name, t) })));
  };
  const removeKind = async () => {
    const yes = await confirm({
      message: t("alerts.kinds.removeConfirm", { kind: kindLabel(kind, t), platform: platformLabel(platform, t) }),
      confirmLabel: t("alerts.kinds.remove"),
    });
    if (!yes) return;
    const gone = kind;
    setDraft(withKind(draft, platform, gone, null));
    void action.run(async () => worded((t) => t("alerts.kinds.removed", { kind: kindLabel(gone, t) })));
  };

  /** Saves `next`; null when the streamer chose not to replace a newer copy. */
  const save = async (next: AlertSettings) => {
    if (!(await mayOverwrite())) return null;
    let saved: AlertSettings;
    try {
      saved = await api.alerts.saveSettings(next);
    } catch (e) {
      // A picture or sound the document names is gone: name the kinds that
      // hold one, as the library lists it now.
      if (!(e instanceof ApiError) || e.code !== MEDIA_MISSING) throw e;
      const missing = kindsMissingMedia(next, (await api.alerts.media()).assets);
      if (missing.length === 0) throw refusal("error.alert_media_missing", undefined, e);
      throw refusal("alerts.refusal.mediaGoneKinds", { kinds: (language) => kindsText(missing, translator(language)) }, e);
    }
    onSaved(saved);
    discard();
    return saved;
  };

  const run = (work: () => Promise<Said | void>) =>
    action.run(async () => {
      try {
        return await work();
      } catch (e) {
        throw new WordedError((language) => alertError(e, language), { cause: e });
      }
    });

  const previewOnOverlay = () =>
    run(async () => {
      if (dirty && !(await save(draft))) return;
      const answer = await api.alerts.preview(platform, previewKindFor(platform, kind));
      return worded((t) => previewSentText(t, answer.trigger.sequence, draft.enabled));
    });

  const listen = (voice: LocalVoice) =>
    run(async () => {
      const saved = await save(withProfile(draft, platform, withVoice(profile, voice)));
      if (!saved) return;
      const previewKind = previewKindFor(platform, kind);
      const answer = await api.alerts.preview(platform, previewKind);
      const until = Date.now() + LISTEN_WAIT_MS;
      while (Date.now() < until) {
        const pending = await api.alerts.pending();
        const item = presentedPreview(pending.events ?? [], platform, previewKind, answer.trigger.sequence);
        if (item) {
          if (!item.speechAudioUrl) return saying("alerts.voices.noSpeech");
          listening.current?.pause();
          const audio = new Audio(item.speechAudioUrl);
          audio.volume = Math.max(0, Math.min(100, saved[platform].speechVolume)) / 100;
          audio.dataset.voice = voice.id;
          listening.current = audio;
          void audio.play().catch(() => undefined);
          return saying("alerts.voices.heard", { voice: voice.displayName });
        }
        await new Promise((r) => setTimeout(r, LISTEN_POLL_MS));
      }
      return saying("alerts.voices.waitTimeout");
    });

  return (
    <form
      noValidate
      className="kv-alerts__editor"
      aria-label={t("alerts.heading")}
      onSubmit={(e) => {
        e.preventDefault();
        if (problems.length === 0) void run(async () => ((await save(draft)) ? saying("alerts.saved") : undefined));
      }}
    >
      <NewerCopyNotice newer={newer && !action.busy} onTake={discard} />
      <div className="kv-checks kv-alerts__switch">
        <label className="kv-check">
          <input type="checkbox" checked={draft.enabled} onChange={(e) => setDraft({ ...draft, enabled: e.target.checked })} />
          {t("alerts.enabled")}
        </label>
        {!settings.enabled && <AlertsOffNotice hint={draft.enabled ? t("alerts.offUnsaved") : t("alerts.offHint")} />}
      </div>
      <AlertUnmatched unmatched={unmatched} draft={draft} onAdd={addKind} />
      <label className="kv-field kv-alerts__queue-mode">
        <span>{t("alerts.queueMode")}</span>
        <select value={draft.queueMode} onChange={(e) => setDraft({ ...draft, queueMode: e.target.value })}>
          <option value="sequential">{t("alerts.queueMode.sequential")}</option>
          <option value="overlap">{t("alerts.queueMode.overlap")}</option>
        </select>
      </label>
      <Tabs
        label={t("alerts.profile")}
        values={ALERT_PLATFORMS}
        value={platform}
        name={(p) => platformLabel(p, t)}
        onChange={setPlatform}
      />

      <div className="kv-alerts__columns">
        <div className="kv-alerts__form">
          <AlertProfileFields profile={profile} busy={action.busy} onChange={editProfile} onListen={(voice) => void listen(voice)} />
          <AlertKindFieldset
            platform={platform}
            profile={profile}
            kinds={kinds}
            kind={kind}
            addable={addable}
            kept={kept}
            sample={sample}
            library={library}
            onKind={setKind}
            onAdd={(name) => addKind(platform, name)}
            onRemove={() => void removeKind()}
            onChange={editVariant}
          />
        </div>
        <AlertSampleAside
          sample={sample}
          profile={profile}
          variant={variant}
          problems={problems}
          dirty={dirty}
          action={action}
          onDiscard={discard}
          onPreview={() => void previewOnOverlay()}
        />
      </div>
    </form>
  );
}
