import { useState } from "react";
import { RuleTextInput } from "../../../components/form/RuleText";
import { MUSIC } from "../../../generated/documentRules";
import { useI18n, type MessageKey } from "../../../lib/i18n";
import { NoticeLine, type Notice } from "./musicNotice";
import { saying, type Said } from "../../../lib/routeFailure";
import { REVIEW_END_MAX_SECONDS, aYearFrom, clockText, reviewedClipFrom, type ReviewedClip, type ReviewForm } from "./musicSettings";

const emptyReview = (): ReviewForm => ({
  link: "",
  start: "",
  end: "",
  decision: "block",
  validUntil: aYearFrom(new Date()),
  rightsConfirmed: false,
  attribution: "",
});

/**
 * The reviewed clips: each an allow or block decision for a span of one
 * video, added from the video's link and saved at once, as is a removal.
 */
export function ReviewedClips({ clips, onSave }: { clips: ReviewedClip[]; onSave: (next: ReviewedClip[]) => Promise<Said | null> }) {
  const { t, language } = useI18n();
  const [form, setForm] = useState<ReviewForm>(emptyReview);
  const [notice, setNotice] = useState<Notice>(null);
  const [busy, setBusy] = useState(false);
  const edit = (change: Partial<ReviewForm>) => setForm((f) => ({ ...f, ...change }));

  const save = async (next: ReviewedClip[], done: Said) => {
    setBusy(true);
    setNotice(null);
    const failure = await onSave(next);
    setBusy(false);
    setNotice(failure ? { ok: false, say: failure } : { ok: true, say: done });
    return failure === null;
  };
  const add = async () => {
    const clip = reviewedClipFrom(form, clips);
    if (typeof clip === "string") {
      setNotice({ ok: false, say: saying(`musicPlayer.review.problem.${clip}` as MessageKey) });
      return;
    }
    if (await save([...clips, clip], saying("musicPlayer.review.added"))) setForm(emptyReview());
  };
  const day = (iso: string) => new Date(iso).toLocaleDateString(language === "vi" ? "vi-VN" : "en-GB");
  const now = Date.now();

  return (
    <fieldset className="kv-fieldset" data-testid="music-reviewed">
      <legend>{t("musicPlayer.reviewed")}</legend>
      <p className="kv-hint">{t("musicPlayer.review.hint")}</p>
      {clips.length === 0 ? (
        <p className="kv-hint">{t("musicPlayer.review.none")}</p>
      ) : (
        <ul className="kv-reviewed-list">
          {clips.map((clip, index) => (
            <li
              className="kv-row"
              key={`${clip.videoId}-${clip.startSeconds}-${index}`}
              data-testid="music-reviewed-clip"
              data-decision={clip.decision}
            >
              <span className={`kv-reviewed-decision kv-reviewed-decision--${clip.decision}`}>
                {t(`musicPlayer.decision.${clip.decision}`)}
              </span>
              <a href={clip.referenceUrl} target="_blank" rel="noreferrer noopener">
                {clip.videoId}
              </a>
              <span>
                {clockText(clip.startSeconds)}–
                {clip.endSeconds >= REVIEW_END_MAX_SECONDS ? t("musicPlayer.review.endAll") : clockText(clip.endSeconds)}
              </span>
              <span className="kv-hint-inline">
                {Date.parse(clip.validUntil) > now
                  ? t("musicPlayer.review.until", { date: day(clip.validUntil) })
                  : t("musicPlayer.review.expired", { date: day(clip.validUntil) })}
              </span>
              {clip.attribution && <span className="kv-hint-inline">{clip.attribution}</span>}
              <button
                type="button"
                className="kv-btn kv-btn--small kv-btn--danger"
                disabled={busy}
                onClick={() =>
                  void save(
                    clips.filter((_, i) => i !== index),
                    saying("musicPlayer.review.removed"),
                  )
                }
              >
                {t("common.delete")}
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="kv-form" data-testid="music-review-form">
        <label className="kv-field kv-field--wide">
          {t("musicPlayer.review.link")}
          <input value={form.link} placeholder="https://youtu.be/…" onChange={(e) => edit({ link: e.target.value })} />
        </label>
        <label className="kv-field kv-field--narrow">
          {t("musicPlayer.review.start")}
          <input value={form.start} placeholder="0:00" onChange={(e) => edit({ start: e.target.value })} />
        </label>
        <label className="kv-field kv-field--narrow">
          {t("musicPlayer.review.end")}
          <input value={form.end} placeholder={t("musicPlayer.review.endAll")} onChange={(e) => edit({ end: e.target.value })} />
        </label>
        <label className="kv-field kv-field--narrow">
          {t("musicPlayer.review.decision")}
          <select value={form.decision} onChange={(e) => edit({ decision: e.target.value === "allow" ? "allow" : "block" })}>
            <option value="block">{t("musicPlayer.review.decision.block")}</option>
            <option value="allow">{t("musicPlayer.review.decision.allow")}</option>
          </select>
        </label>
        <label className="kv-field kv-field--narrow">
          {t("musicPlayer.review.validUntil")}
          <input type="date" value={form.validUntil} onChange={(e) => edit({ validUntil: e.target.value })} />
        </label>
        <label className="kv-field">
          {t("musicPlayer.review.attribution")}
          <RuleTextInput rule={MUSIC.clip.attribution} value={form.attribution} onChange={(attribution) => edit({ attribution })} />
        </label>
        <label className="kv-check">
          <input type="checkbox" checked={form.rightsConfirmed} onChange={(e) => edit({ rightsConfirmed: e.target.checked })} />
          {t("musicPlayer.review.rightsConfirmed")}
        </label>
        <button type="button" className="kv-btn" disabled={busy} onClick={() => void add()} data-testid="music-review-add">
          {t("musicPlayer.review.add")}
        </button>
      </div>
      <NoticeLine notice={notice} testId="music-review-notice" />
    </fieldset>
  );
}
