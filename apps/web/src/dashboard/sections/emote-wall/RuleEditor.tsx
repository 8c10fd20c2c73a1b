// One emote wall rule, every key of it: when it runs, what it shows, how the
// items move and look, where on the overlay, with which sound, and how often.
// A control shows only while it changes what the overlay draws (the launch
// side for the styles that throw items in, the words for the triggers that
// read them, the bounce while something can rebound).
import { type ReactNode } from "react";
import type { AlertMediaAsset } from "../../../lib/alerts";
import { CONTENTS, COUNT_MODES, LAUNCH_SIDES, MOTION_MODES, type EmoteWallEmote, type EmoteWallRule } from "../../../lib/emoteWall";
import { LANDING_MODES, SIDED_MODES } from "../../../lib/emoteWallMotion";
import { useI18n } from "../../../lib/i18n";
import { AreaStage } from "./AreaStage";
import { SoundPicker, WallImagePicker } from "../../../components/form/MediaPicker";
import { type Problem } from "./ruleCheck";
import { RuleTriggerSection } from "./RuleTriggerSection";
import { Section, useRuleFields, type Patch } from "./ruleFields";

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
  const { bad, num, choice, check } = useRuleFields(rule, problem, onChange);
  // A refused value stays in sight even where its control would be hidden.
  const canRebound = LANDING_MODES.has(rule.mode) || rule.collisions || bad("bounce");

  return (
    <div className="kv-emote-editor" data-testid="emote-wall-rule-editor">
      <RuleTriggerSection rule={rule} problem={problem} emotes={emotes} onChange={onChange} />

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
