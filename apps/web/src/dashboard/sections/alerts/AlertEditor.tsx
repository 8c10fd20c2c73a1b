// The alert editor: for each platform its card, text, colours and voice, and
// for each kind of alert its display interface, palette, templates, picture
// and chime, bounded as the settings route bounds them. Kinds are added from
// those the program says the platform's sources send, and a source whose
// events would meet no kind is named. A live sample draws the draft with the
// overlay's own renderer; saving and the overlay preview go through the
// program's routes.
import { useRef, useState, type ReactNode } from "react";
import { ApiError, errorMessage } from "../../../lib/api";
import {
  ALERT_PLATFORMS,
  COLOR_FIELDS,
  PLACEHOLDERS,
  PROFILE_BOUNDS,
  TEXT_LIMITS,
  TTS_ENGINES,
  previewKindFor,
  profileProblems,
  sampleItem,
  templateLength,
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
import { errorText, looksLikeCode, useI18n, type MessageKey, type Translate } from "../../../lib/i18n";
import { NewerCopyNotice, useOverwriteCheck } from "../../documents";
import { ActionStatus, useAction, useDraft } from "../../hooks";
import { useConfirm } from "../../../components/ConfirmDialog";
import { sourceName } from "../../../lib/words";
import { FontPicker } from "../../../components/FontPicker";
import { AlertCard } from "../../../overlays/AlertCard";
import { AlertImagePicker, ChimePicker } from "../../../components/form/AlertMediaPickers";
import { InterfacePicker, PalettePicker } from "./Pickers";
import { ScaledSample } from "../../WidgetSample";
import { VoicePicker } from "./VoicePicker";
import { insertToken, kindsInOrder, presentedPreview, previewSentText, withKind, withProfile, withVoice } from "./alertEditor";
import { api } from "../../../lib/endpoints";

/** How long the editor waits for its test alert to be presented. */
const LISTEN_WAIT_MS = 45_000;
const LISTEN_POLL_MS = 300;

type NumberField = keyof typeof PROFILE_BOUNDS;
type TemplateField = "visualTemplate" | "spokenTemplate";

export function platformLabel(platform: string, t: Translate): string {
  const key = `alerts.platform.${platform}` as MessageKey;
  const text = t(key);
  return text === key ? platform : text;
}

export function kindLabel(kind: string, t: Translate): string {
  const key = `alerts.kindName.${kind}` as MessageKey;
  const text = t(key);
  // A kind the streamer named is shown by its own name.
  return text === key ? kind : text;
}

/** The settings route answers its validation codes as the message of a bad request. */
function alertError(error: unknown, t: Translate): string {
  if (error instanceof ApiError && looksLikeCode(error.message)) {
    const sentence = errorText(error.message, "");
    if (sentence !== t("errors.generic")) return sentence;
  }
  return errorMessage(error, t("errors.network"));
}

function problemText(problem: ProfileProblem, platform: AlertPlatform, t: Translate): string {
  const field = `${platformLabel(platform, t)} · ${t(`alerts.${problem.field}` as MessageKey)}`;
  if (problem.kind === "range") return t("alerts.problem.range", { field, ...PROFILE_BOUNDS[problem.field] });
  if (problem.kind === "template") return t("alerts.problem.template", { field, kind: kindLabel(problem.variant, t) });
  if (problem.kind === "emptyTemplate") return t("alerts.problem.emptyTemplate", { field, kind: kindLabel(problem.variant, t) });
  return t(problem.kind === "color" ? "alerts.problem.color" : "alerts.problem.text", { field });
}

/** Said beside the switch and the test buttons while the saved settings keep alerts off. */
export function AlertsOffNotice({ hint }: { hint?: string }) {
  const { t } = useI18n();
  return (
    <p className="kv-alerts__off" role="status" data-testid="alerts-off">
      <strong>{t("alerts.off")}</strong>
      {hint && <span> {hint}</span>}
    </p>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <fieldset className="kv-fieldset kv-alerts__section">
      <legend>{title}</legend>
      {children}
    </fieldset>
  );
}

function NumberInput({
  field,
  profile,
  onChange,
}: {
  field: NumberField;
  profile: AlertProfile;
  onChange: (change: Partial<AlertProfile>) => void;
}) {
  const { t } = useI18n();
  const { min, max, step } = PROFILE_BOUNDS[field];
  const id = `kv-alert-${field}`;
  return (
    <div className="kv-field">
      <label htmlFor={id}>{t(`alerts.${field}` as MessageKey)}</label>
      <input
        id={id}
        name={field}
        type="number"
        min={min}
        max={max}
        step={step ?? 1}
        value={Number.isFinite(profile[field]) ? profile[field] : ""}
        onChange={(e) => onChange({ [field]: e.target.value === "" ? Number.NaN : Number(e.target.value) })}
      />
      <span className="kv-muted kv-alerts__bounds">{t("alerts.range", { min, max })}</span>
    </div>
  );
}

function Tabs<T extends string>({
  label,
  values,
  value,
  name,
  onChange,
}: {
  label: string;
  values: readonly T[];
  value: T;
  name: (v: T) => string;
  onChange: (v: T) => void;
}) {
  return (
    <div className="kv-alerts__tabs" role="tablist" aria-label={label}>
      {values.map((v) => (
        <button type="button" role="tab" key={v} data-value={v} aria-selected={v === value} onClick={() => onChange(v)}>
          {name(v)}
        </button>
      ))}
    </div>
  );
}

export function AlertEditor({
  settings,
  library,
  kinds: offered,
  sources,
  onSaved,
}: {
  settings: AlertSettings;
  library: AlertMediaLibrary;
  kinds: AlertKinds;
  /** The sources the streamer set up, by their connection names. */
  sources: string[];
  onSaved: (next: AlertSettings) => void;
}) {
  const { t } = useI18n();
  const action = useAction();
  const confirm = useConfirm();
  const [toAdd, setToAdd] = useState("");
  const [draft, setDraft, discard, newer] = useDraft<AlertSettings>(settings, settings);
  const mayOverwrite = useOverwriteCheck(newer);
  const [platform, setPlatform] = useState<AlertPlatform>("youtube");
  const [chosenKind, setKind] = useState<string>("");
  const [replay, setReplay] = useState(0);
  const [activeTemplate, setActiveTemplate] = useState<TemplateField>("visualTemplate");
  const templates = { visualTemplate: useRef<HTMLTextAreaElement | null>(null), spokenTemplate: useRef<HTMLTextAreaElement | null>(null) };
  const listening = useRef<HTMLAudioElement | null>(null);

  const profile = draft[platform];
  const kinds = kindsInOrder(platform, Object.keys(profile.variants));
  const kind = kinds.includes(chosenKind) ? chosenKind : (kinds[0] ?? "");
  const variant: AlertVariant | undefined = profile.variants[kind];
  const dirty = JSON.stringify(draft) !== JSON.stringify(settings);
  const problems = ALERT_PLATFORMS.flatMap((p) => profileProblems(draft[p]).map((problem) => problemText(problem, p, t)));
  const sample = sampleItem(platform, kind);
  const platformKinds = offered.platforms.find((p) => p.platform === platform)?.kinds ?? [];
  const addable = kindsInOrder(
    platform,
    platformKinds.map((k) => k.kind).filter((k) => !(k in profile.variants)),
  );
  const adding = addable.includes(toAdd) ? toAdd : (addable[0] ?? "");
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
    void action.run(async () => t("alerts.kinds.added", { kind: kindLabel(name, t) }));
  };
  const removeKind = async () => {
    const yes = await confirm({
      message: t("alerts.kinds.removeConfirm", { kind: kindLabel(kind, t), platform: platformLabel(platform, t) }),
      confirmLabel: t("alerts.kinds.remove"),
    });
    if (!yes) return;
    const gone = kind;
    setDraft(withKind(draft, platform, gone, null));
    void action.run(async () => t("alerts.kinds.removed", { kind: kindLabel(gone, t) }));
  };

  /** Saves `next`; null when the streamer chose not to replace a newer copy. */
  const save = async (next: AlertSettings) => {
    if (!(await mayOverwrite())) return null;
    const saved = await api.alerts.saveSettings(next);
    onSaved(saved);
    discard();
    return saved;
  };

  const run = (work: () => Promise<string | void>) =>
    action.run(async () => {
      try {
        return await work();
      } catch (e) {
        throw new Error(alertError(e, t), { cause: e });
      }
    });

  const previewOnOverlay = () =>
    run(async () => {
      if (dirty && !(await save(draft))) return;
      const answer = await api.alerts.preview(platform, previewKindFor(platform, kind));
      return previewSentText(t, answer.trigger.sequence, draft.enabled);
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
          if (!item.speechAudioUrl) return t("alerts.voices.noSpeech");
          listening.current?.pause();
          const audio = new Audio(item.speechAudioUrl);
          audio.volume = Math.max(0, Math.min(100, saved[platform].speechVolume)) / 100;
          audio.dataset.voice = voice.id;
          listening.current = audio;
          void audio.play().catch(() => undefined);
          return t("alerts.voices.heard", { voice: voice.displayName });
        }
        await new Promise((r) => setTimeout(r, LISTEN_POLL_MS));
      }
      return t("alerts.voices.waitTimeout");
    });

  const insertPlaceholder = (token: string) => {
    if (!variant) return;
    const area = templates[activeTemplate].current;
    const text = variant[activeTemplate];
    const { text: next, caret } = insertToken(text, area?.selectionStart ?? text.length, area?.selectionEnd ?? text.length, token);
    editVariant({ [activeTemplate]: next });
    requestAnimationFrame(() => {
      area?.focus();
      area?.setSelectionRange(caret, caret);
    });
  };

  return (
    <form
      className="kv-alerts__editor"
      aria-label={t("alerts.heading")}
      onSubmit={(e) => {
        e.preventDefault();
        if (problems.length === 0) void run(async () => ((await save(draft)) ? t("alerts.saved") : undefined));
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
      {unmatched.length > 0 && (
        <div className="kv-alerts__unmatched" role="status" data-testid="alerts-unmatched">
          <strong>{t("alerts.unmatched.heading")}</strong>
          <ul>
            {unmatched.map((entry) => (
              <li key={`${entry.source}/${entry.platform}`} data-source={entry.source}>
                {t("alerts.unmatched.row", {
                  source: sourceName(t, entry.source),
                  kinds: entry.kinds.map((k) => `“${kindLabel(k, t)}”`).join(", "),
                  platform: platformLabel(entry.platform, t),
                })}{" "}
                {entry.kinds.map((k) =>
                  k in draft[entry.platform].variants ? (
                    <span key={k} className="kv-muted">
                      {t("alerts.unmatched.unsaved")}
                    </span>
                  ) : (
                    <button
                      type="button"
                      key={k}
                      className="kv-btn kv-btn--small"
                      data-add-kind={`${entry.platform}/${k}`}
                      onClick={() => addKind(entry.platform, k)}
                    >
                      {t("alerts.unmatched.add", { kind: kindLabel(k, t), platform: platformLabel(entry.platform, t) })}
                    </button>
                  ),
                )}
              </li>
            ))}
          </ul>
        </div>
      )}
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
          <Section title={t("alerts.section.card")}>
            <label className="kv-check kv-alerts__wide">
              <input type="checkbox" checked={profile.enabled} onChange={(e) => editProfile({ enabled: e.target.checked })} />
              {t("alerts.profileEnabled")}
            </label>
            <NumberInput field="displaySeconds" profile={profile} onChange={editProfile} />
            <NumberInput field="popupWidthPx" profile={profile} onChange={editProfile} />
            <NumberInput field="imageWidthPx" profile={profile} onChange={editProfile} />
            <NumberInput field="imageHeightPx" profile={profile} onChange={editProfile} />
            <NumberInput field="backgroundOpacity" profile={profile} onChange={editProfile} />
          </Section>

          <Section title={t("alerts.section.text")}>
            <div className="kv-field">
              <label htmlFor="kv-alert-font">{t("alerts.fontFamily")}</label>
              <FontPicker
                id="kv-alert-font"
                value={profile.fontFamily}
                maxLength={TEXT_LIMITS.fontFamily}
                onChange={(fontFamily) => editProfile({ fontFamily })}
              />
            </div>
            <NumberInput field="fontSizePx" profile={profile} onChange={editProfile} />
            <label className="kv-field">
              <span>{t("alerts.fontWeight")}</span>
              <select name="fontWeight" value={profile.fontWeight} onChange={(e) => editProfile({ fontWeight: Number(e.target.value) })}>
                {[100, 200, 300, 400, 500, 600, 700, 800, 900].map((w) => (
                  <option key={w} value={w}>
                    {t(`alerts.weight.${w}` as MessageKey)}
                  </option>
                ))}
              </select>
            </label>
            <label className="kv-check">
              <input type="checkbox" checked={profile.fontItalic} onChange={(e) => editProfile({ fontItalic: e.target.checked })} />
              {t("alerts.fontItalic")}
            </label>
          </Section>

          <Section title={t("alerts.section.colors")}>
            {COLOR_FIELDS.map((field) => (
              <label className="kv-field kv-alerts__color" key={field}>
                <span>{t(`alerts.${field}` as MessageKey)}</span>
                <input type="color" name={field} value={profile[field]} onChange={(e) => editProfile({ [field]: e.target.value })} />
              </label>
            ))}
          </Section>

          <Section title={t("alerts.section.voice")}>
            <label className="kv-field kv-alerts__engine">
              <span>{t("alerts.ttsEngine")}</span>
              <select value={profile.ttsEngine} onChange={(e) => editProfile({ ttsEngine: e.target.value })}>
                {TTS_ENGINES.map((engine) => (
                  <option key={engine} value={engine}>
                    {t(`alerts.engine.${engine}`)}
                  </option>
                ))}
              </select>
            </label>
            <label className="kv-field">
              <span>{t("alerts.language")}</span>
              <input
                value={profile.language}
                maxLength={TEXT_LIMITS.language}
                onChange={(e) => editProfile({ language: e.target.value })}
              />
            </label>
            <NumberInput field="speechRate" profile={profile} onChange={editProfile} />
            <NumberInput field="speechPitch" profile={profile} onChange={editProfile} />
            <NumberInput field="speechVolume" profile={profile} onChange={editProfile} />
            <NumberInput field="chimeVolume" profile={profile} onChange={editProfile} />
            <div className="kv-alerts__wide">
              <VoicePicker
                profile={profile}
                busy={action.busy}
                onPick={(voice) => editProfile(withVoice(profile, voice))}
                onListen={(voice) => void listen(voice)}
              />
            </div>
          </Section>

          <Section title={t("alerts.section.kind")}>
            <div className="kv-alerts__wide">
              <Tabs label={t("alerts.variant")} values={kinds} value={kind} name={(k) => kindLabel(k, t)} onChange={setKind} />
            </div>
            <div className="kv-alerts__wide kv-alerts__kind-actions">
              {addable.length > 0 && (
                <>
                  <label className="kv-field">
                    <span>{t("alerts.kinds.add")}</span>
                    <select value={adding} onChange={(e) => setToAdd(e.target.value)} data-testid="alert-kind-add">
                      {addable.map((k) => (
                        <option key={k} value={k}>
                          {kindLabel(k, t)}
                        </option>
                      ))}
                    </select>
                  </label>
                  <button type="button" className="kv-btn" onClick={() => addKind(platform, adding)}>
                    {t("alerts.kinds.addButton")}
                  </button>
                </>
              )}
              {variant &&
                (kept ? (
                  <span className="kv-muted">{t("alerts.kinds.kept", { platform: platformLabel(platform, t) })}</span>
                ) : (
                  <button type="button" className="kv-btn kv-btn--danger" onClick={() => void removeKind()}>
                    {t("alerts.kinds.remove")}
                  </button>
                ))}
            </div>
            {variant && (
              <>
                <div className="kv-checks">
                  <label className="kv-check">
                    <input type="checkbox" checked={variant.enabled} onChange={(e) => editVariant({ enabled: e.target.checked })} />
                    {t("alerts.variantEnabled")}
                  </label>
                  <label className="kv-check">
                    <input
                      type="checkbox"
                      checked={variant.speechEnabled}
                      onChange={(e) => editVariant({ speechEnabled: e.target.checked })}
                    />
                    {t("alerts.speechEnabled")}
                  </label>
                  <label className="kv-check">
                    <input
                      type="checkbox"
                      checked={variant.useStickerMedia}
                      onChange={(e) => editVariant({ useStickerMedia: e.target.checked })}
                    />
                    {t("alerts.useStickerMedia")}
                  </label>
                </div>
                <div className="kv-alerts__wide">
                  <h4>{t("alerts.section.look")}</h4>
                  <InterfacePicker
                    value={variant.displayInterface}
                    item={sample}
                    profile={profile}
                    variant={variant}
                    onChange={(displayInterface) => editVariant({ displayInterface })}
                  />
                </div>
                <div className="kv-alerts__wide">
                  <h4>{t("alerts.section.palette")}</h4>
                  <PalettePicker
                    value={variant.effectPalette}
                    profile={profile}
                    onChange={(effectPalette) => editVariant({ effectPalette })}
                  />
                </div>
                <div className="kv-alerts__wide kv-alerts__templates">
                  <h4>{t("alerts.section.templates")}</h4>
                  {(["visualTemplate", "spokenTemplate"] as const).map((field) => {
                    // No maxLength: a pasted text over the limit would be cut without a word.
                    const count = templateLength(variant[field]);
                    const over = count > TEXT_LIMITS.template;
                    return (
                      <div className="kv-field" key={field}>
                        <label htmlFor={`kv-alert-${field}`}>{t(`alerts.${field}`)}</label>
                        <textarea
                          id={`kv-alert-${field}`}
                          ref={templates[field]}
                          rows={2}
                          value={variant[field]}
                          aria-describedby={`kv-alert-${field}-count`}
                          aria-invalid={over || (field === "visualTemplate" && variant[field].trim() === "") || undefined}
                          onFocus={() => setActiveTemplate(field)}
                          onChange={(e) => editVariant({ [field]: e.target.value })}
                        />
                        <small
                          id={`kv-alert-${field}-count`}
                          className={over ? "kv-status__error" : "kv-muted"}
                          data-testid={`count-${field}`}
                        >
                          {t("alerts.templateCount", { count, max: TEXT_LIMITS.template })}
                        </small>
                      </div>
                    );
                  })}
                  <div className="kv-alerts__placeholders" role="group" aria-label={t("alerts.placeholders")}>
                    <span className="kv-muted">{t("alerts.placeholders")}</span>
                    {PLACEHOLDERS.map(({ token }) => (
                      <button type="button" key={token} onClick={() => insertPlaceholder(token)}>
                        <code data-token>{token}</code> {t(`alerts.placeholder.${token.slice(1, -1)}` as MessageKey)}
                      </button>
                    ))}
                  </div>
                </div>
                <div className="kv-alerts__wide">
                  <h4>{t("alerts.media")}</h4>
                  <AlertImagePicker
                    value={variant.mediaAssetId}
                    assets={library.assets}
                    onChange={(mediaAssetId) => editVariant({ mediaAssetId })}
                  />
                </div>
                <div className="kv-alerts__wide">
                  <h4>{t("alerts.chime")}</h4>
                  <ChimePicker
                    value={variant.chimeAssetId}
                    assets={library.assets}
                    volume={profile.chimeVolume}
                    onChange={(chimeAssetId) => editVariant({ chimeAssetId })}
                  />
                </div>
              </>
            )}
          </Section>
        </div>

        <aside className="kv-alerts__aside" aria-label={t("alerts.sample")}>
          <h4>{t("alerts.sample")}</h4>
          <div className="kv-alerts__sample" data-testid="alert-sample">
            <ScaledSample width={profile.popupWidthPx}>
              <AlertCard item={sample} profile={profile} variant={variant} replay={replay} />
            </ScaledSample>
          </div>
          <button type="button" onClick={() => setReplay((n) => n + 1)}>
            {t("alerts.replay")}
          </button>
          {problems.length > 0 && (
            <ul className="kv-status__error kv-alerts__problems" role="alert">
              {problems.map((p) => (
                <li key={p}>{p}</li>
              ))}
            </ul>
          )}
          {dirty && <p className="kv-muted">{t("alerts.unsaved")}</p>}
          <div className="kv-row">
            <button type="submit" disabled={action.busy || problems.length > 0 || !dirty}>
              {t("alerts.save")}
            </button>
            <button type="button" disabled={action.busy || !dirty} onClick={discard}>
              {t("alerts.discard")}
            </button>
          </div>
          <button
            type="button"
            disabled={action.busy || problems.length > 0}
            onClick={() => void previewOnOverlay()}
            title={t("alerts.previewHereHint")}
          >
            {t("alerts.previewHere")}
          </button>
          <ActionStatus action={action} />
        </aside>
      </div>
    </form>
  );
}
