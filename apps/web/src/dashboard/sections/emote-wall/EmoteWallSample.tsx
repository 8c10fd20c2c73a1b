// The emote wall editor's sample: the page's own stage at the overlay's
// size, scaled into the editor, playing the chosen rule of the draft again
// and again. Its items show the emotes seen in chat, or the rule's picture;
// without either, a sample face stands in. It is silent: the dashboard never
// plays the rules' sounds.
import { useCallback, useEffect, useRef } from "react";
import { ScaledSample, WidgetSample } from "../../WidgetSample";
import type { AlertMediaAsset } from "../../../lib/alerts";
import { MAX_STAGGER_MS, readView, usableEmotes, type EmoteWallEmote, type EmoteWallRule } from "../../../lib/emoteWall";
import { useI18n } from "../../../lib/i18n";
import { EmoteWallView } from "../../../overlays/EmoteWallOverlay";
import { type WallStage } from "../../../overlays/emoteWallStage";

// The overlay's size in OBS: the rules' sizes are pixels of it.
const OVERLAY = { width: 1920, height: 1080 };
const SAMPLE_IMAGE = "kv-sample-face";
const SAMPLE_FACE = `data:image/svg+xml,${encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">' +
    '<circle cx="32" cy="32" r="30" fill="#ffcc4d"/>' +
    '<circle cx="22" cy="26" r="5" fill="#664500"/><circle cx="42" cy="26" r="5" fill="#664500"/>' +
    '<path d="M16 38q16 16 32 0" fill="none" stroke="#664500" stroke-width="5" stroke-linecap="round"/>' +
    "</svg>",
)}`;
// The wall stays empty this long between two plays.
const PAUSE_MS = 700;
// A change to the rule shows once the typing stops.
const SETTLE_MS = 300;

export interface EmoteWallSampleProps {
  rule: EmoteWallRule;
  maxActive: number;
  assets: AlertMediaAsset[];
  emotes: EmoteWallEmote[];
}

/** The rule as the sample plays it: silent, and with a picture it can show. */
function sampleRule(rule: EmoteWallRule, images: Map<string, string>, emotes: EmoteWallEmote[]): EmoteWallRule {
  const quiet = { ...rule, volume: 0, soundId: "" };
  const shows = rule.content === "image" ? images.has(rule.imageId) : usableEmotes(emotes).length > 0;
  return shows ? quiet : { ...quiet, content: "image", imageId: SAMPLE_IMAGE };
}

/** How long one play of the rule keeps the wall busy. */
function playMs(rule: EmoteWallRule): number {
  const stagger = Math.min(MAX_STAGGER_MS, Math.max(0, rule.stagger * 1000 * (Math.max(1, rule.count) - 1)));
  return Math.max(100, rule.duration * 1000) + stagger;
}

export function EmoteWallSample(props: EmoteWallSampleProps) {
  const { t } = useI18n();
  // Read at each play, so editing the rule never makes a new stage.
  const latest = useRef(props);
  useEffect(() => {
    latest.current = props;
  });
  const replay = useRef<() => void>(() => undefined);

  const drive = useCallback((stage: WallStage) => {
    let effectId = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const play = () => {
      const { rule, maxActive, assets, emotes } = latest.current;
      const view = readView({ settings: { enabled: true, maxActive }, media: { assets } });
      view.images.set(SAMPLE_IMAGE, SAMPLE_FACE);
      view.sounds.clear();
      stage.view = view;
      const played = sampleRule(rule, view.images, emotes);
      effectId += 1;
      stage.play({ type: "effect", id: effectId, at: Date.now(), rule: played, emotes, preview: true });
      timer = setTimeout(play, playMs(played) + PAUSE_MS);
    };
    replay.current = () => {
      clearTimeout(timer);
      stage.clear();
      timer = setTimeout(play, SETTLE_MS);
    };
    stage.showState("live");
    play();
    return () => {
      clearTimeout(timer);
      replay.current = () => undefined;
    };
  }, []);

  // A changed rule starts again at once rather than after the play in progress.
  const shown = JSON.stringify(props.rule);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    replay.current();
  }, [shown]);

  return (
    <WidgetSample testId="emote-wall-sample" note={t("emoteWall.sampleNote")}>
      <ScaledSample width={OVERLAY.width}>
        <div className="kv-emote-sample" style={{ width: OVERLAY.width, height: OVERLAY.height }}>
          <EmoteWallView drive={drive} />
        </div>
      </ScaledSample>
    </WidgetSample>
  );
}
