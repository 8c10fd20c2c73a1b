// One emote wall rule, every key of it: when it runs, what it shows, how the
// items move and look, where on the overlay, with which sound, and how often.
// A control shows only while it changes what the overlay draws (the launch
// side for the styles that throw items in, the words for the triggers that
// read them, the bounce while something can rebound).
import { useId, type ReactNode } from "react";
import type { AlertMediaAsset } from "../../../lib/alerts";
import {
  AUDIENCES,
  CONTENTS,
  COUNT_MODES,
  LAUNCH_SIDES,
  MOTION_MODES,
  PATTERN_TRIGGERS,
  SOURCES,
  TEXT_TRIGGERS,
  TRIGGERS,
  type EmoteWallEmote,
  type EmoteWallRule,
} from "../../../lib/emoteWall";
import { LANDING_MODES, SIDED_MODES } from "../../../lib/emoteWallMotion";
import { useI18n, type MessageKey } from "../../../lib/i18n";
import { AreaStage } from "./AreaStage";
import { SoundPicker, WallImagePicker } from "../../../components/form/MediaPicker";
import { NumberBox } from "../../../components/form/NumberBox";
import { RULE_BOUNDS, TEXT_LIMITS, type NumberKey, type Problem } from "./ruleCheck";

type Patch = Partial<EmoteWallRule>;

function Choice({
  label,
  value,
  options,
  prefix,
  invalid,
  onChange,
}: {
  label: string;
  value: string;
  options: readonly string[];
  prefix: string;
  invalid: boolean;
  onChange: (value: string) => void;
}) {
  const { t } = useI18n();
  const id = useId();
  return (
    <div className={`kv-field${invalid ? " kv-emote-field--invalid" : ""}`}>
      <label htmlFor={id}>{label}</label>
      <select id={id} value={value} aria-invalid={invalid || undefined} onChange={(e) => onChange(e.target.value)}>
        {!options.includes(value) && <option value={value}>{value}</option>}
        {options.map((o) => (
          <option key={o} value={o}>
            {t(`${prefix}.${o}` as MessageKey)}
          </option>
        ))}
      </select>
    </div>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <fieldset className="kv-fieldset kv-emote-section">
      <legend>{title}</legend>
      {children}
    </fieldset>
  );
}

export function RuleEditor({
  rule,
  problem,
  assets,
  emotes,
  onChange,
  onUpload,
  actions,
}: {
  rule: EmoteWallRule;
  problem: Problem | null;
  assets: AlertMediaAsset[];
  emotes: EmoteWallEmote[];
  onChange: (patch: Patch) => void;
  onUpload: (file: File, kind: "image" | "audio") => void;
  actions: ReactNode;
}) {
  const { t } = useI18n();
  const nameId = useId();
  const patternId = useId();
  const bad = (field: string) => problem?.field === field;
  const label = (field: string) => t(`emoteWall.field.${field}` as MessageKey);
  const num = (key: NumberKey) => (
    <NumberBox
      label={label(key)}
      value={rule[key]}
      {...RULE_BOUNDS[key]}
      invalid={bad(key)}
      onChange={(value) => onChange({ [key]: value })}
    />
  );
  const choice = (key: "trigger" | "audience" | "source" | "content" | "mode" | "launchSide" | "countMode", options: readonly string[]) => (
    <Choice
      label={label(key)}
      value={rule[key]}
      options={options}
      prefix={`emoteWall.${key}`}
      invalid={bad(key)}
      onChange={(value) => onChange({ [key]: value })}
    />
  );
  const check = (key: "enabled" | "caseSensitive" | "collisions") => (
    <label className="kv-check">
      <input type="checkbox" checked={rule[key]} onChange={(e) => onChange({ [key]: e.target.checked })} />
      {label(key)}
    </label>
  );
  // A refused value stays in sight even where its control would be hidden.
  const needsPattern = PATTERN_TRIGGERS.has(rule.trigger) || bad("pattern");
  const canRebound = LANDING_MODES.has(rule.mode) || rule.collisions || bad("bounce");

  return (
    <div className="kv-emote-editor" data-testid="emote-wall-rule-editor">
      <Section title={t("emoteWall.section.trigger")}>
        <div className="kv-emote-row">
          <div className={`kv-field${bad("name") ? " kv-emote-field--invalid" : ""}`}>
            <label htmlFor={nameId}>{label("name")}</label>
            <input id={nameId} value={rule.name} maxLength={TEXT_LIMITS.name} onChange={(e) => onChange({ name: e.target.value })} />
          </div>
          {check("enabled")}
        </div>
        <div className="kv-emote-row">
          {choice("trigger", TRIGGERS)}
          {needsPattern && (
            <div className={`kv-field${bad("pattern") ? " kv-emote-field--invalid" : ""}`}>
              <label htmlFor={patternId}>{label("pattern")}</label>
              <input
                id={patternId}
                value={rule.pattern}
                aria-invalid={bad("pattern") || undefined}
                onChange={(e) => onChange({ pattern: e.target.value })}
              />
            </div>
          )}
          {TEXT_TRIGGERS.has(rule.trigger) && check("caseSensitive")}
        </div>
        {rule.trigger === "emoji" && (
          <div className="kv-emote-recent-box">
            <span className="kv-emote-media__label">{t("emoteWall.pickEmote")}</span>
            {emotes.length === 0 ? (
              <p className="kv-hint">{t("emoteWall.recentEmpty")}</p>
            ) : (
              <>
                <p className="kv-hint">{t("emoteWall.pickEmoteHint")}</p>
                <ul className="kv-emote-recent">
                  {emotes.slice(0, 40).map((emote) => (
                    <li key={emote.id}>
                      <button
                        type="button"
                        className="kv-emote-recent__pick"
                        aria-pressed={rule.pattern === emote.id}
                        onClick={() => onChange({ pattern: emote.id })}
                      >
                        <img src={emote.url} alt="" width={28} height={28} />
                        <span>{emote.label}</span>
                      </button>
                    </li>
                  ))}
                </ul>
              </>
            )}
          </div>
        )}
        <div className="kv-emote-row">
          {choice("audience", AUDIENCES)}
          {choice("source", SOURCES)}
        </div>
      </Section>

      <Section title={t("emoteWall.section.content")}>
        <div className="kv-emote-row">
          {choice("content", CONTENTS)}
          {num("count")}
          {(rule.content === "chat" || bad("countMode")) && choice("countMode", COUNT_MODES)}
        </div>
        {rule.content === "image" && (
          <WallImagePicker
            assets={assets}
            value={rule.imageId}
            invalid={bad("imageId")}
            onChange={(imageId) => onChange({ imageId })}
            onUpload={(file) => onUpload(file, "image")}
          />
        )}
      </Section>

      <Section title={t("emoteWall.section.motion")}>
        <div className="kv-emote-row">
          {choice("mode", MOTION_MODES)}
          {(SIDED_MODES.has(rule.mode) || bad("launchSide")) && choice("launchSide", LAUNCH_SIDES)}
        </div>
        <div className="kv-emote-row">
          {num("speed")}
          {num("duration")}
          {num("stagger")}
          {num("spread")}
          {num("rotation")}
        </div>
        <div className="kv-emote-row">
          {check("collisions")}
          {canRebound && num("bounce")}
        </div>
      </Section>

      <Section title={t("emoteWall.section.look")}>
        <div className="kv-emote-row">
          {num("size")}
          {num("sizeVariation")}
          {num("opacity")}
        </div>
      </Section>

      <Section title={t("emoteWall.section.area")}>
        <AreaStage area={rule.area} invalid={bad("area")} onChange={(area) => onChange({ area })} />
      </Section>

      <Section title={t("emoteWall.section.sound")}>
        <SoundPicker
          assets={assets}
          value={rule.soundId}
          volume={rule.volume}
          invalid={bad("soundId")}
          onChange={(soundId) => onChange({ soundId })}
          onUpload={(file) => onUpload(file, "audio")}
        />
        {(rule.soundId !== "" || bad("volume")) && <div className="kv-emote-row">{num("volume")}</div>}
      </Section>

      <Section title={t("emoteWall.section.rate")}>
        <div className="kv-emote-row">
          {num("cooldown")}
          {num("userCooldown")}
        </div>
      </Section>
      {actions}
    </div>
  );
}
