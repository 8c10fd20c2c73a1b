// The support page: a bug report with an optional diagnostics attachment,
// diagnostics alone, the last report's delivery state, the pause before the
// next report, and the offer to report or dismiss the last crash.
import { useCallback, useEffect, useState } from "react";
import { SUPPORT } from "../../../generated/documentRules";
import { useI18n } from "../../../lib/i18n";
import { sayingFailure, type Said } from "../../../lib/routeFailure";
import {
  emailRefused,
  messageChars,
  messageProblem,
  pauseLeft,
  type Category,
  type SupportReportDelivery,
  type SupportStatus,
} from "./support";
import { useChecks } from "../../checks";
import { Checked, CheckedField } from "../../CheckedField";
import { countText } from "../../../lib/fileSize";
import { api } from "../../../lib/endpoints";
import { SupportCrashNotice } from "./SupportCrashNotice";
import { SupportStatusLines } from "./SupportStatusLines";
import "./updates.css";
import "./support.css";

export function SupportPanel() {
  const { t, language } = useI18n();
  const [status, setStatus] = useState<SupportStatus | null>(null);
  const [readAt, setReadAt] = useState(Date.now());
  const [now, setNow] = useState(Date.now());
  const [category, setCategory] = useState<Category>("bug");
  const [message, setMessage] = useState("");
  const [email, setEmail] = useState("");
  const [includeDiagnostics, setIncludeDiagnostics] = useState(true);
  const [error, setError] = useState<Said | null>(null);
  const [busy, setBusy] = useState(false);

  const load = useCallback(async () => {
    try {
      setStatus(await api.system.support<SupportStatus>());
      setReadAt(Date.now());
    } catch (e) {
      setError(() => sayingFailure(e));
    }
  }, []);

  useEffect(() => {
    void load();
    const tick = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(tick);
  }, [load]);

  const pause = status ? pauseLeft(status.retryAfterSeconds, readAt, now) : 0;
  const length = messageProblem(message);
  const checks = useChecks(
    {
      message: length === null ? null : t(length === "short" ? "support.messageShort" : "support.messageLong"),
      email: emailRefused(email) ? t("support.emailShape") : null,
    },
    { blocked: "support.blocked" },
  );
  const count = messageChars(message);

  const submit = async (send: (body: unknown) => Promise<SupportReportDelivery>, body: unknown) => {
    setBusy(true);
    setError(null);
    try {
      await send(body);
      setMessage("");
    } catch (e) {
      setError(() => sayingFailure(e));
    } finally {
      setBusy(false);
      await load();
    }
  };

  const dismissCrash = async () => {
    if (!window.confirm(t("support.crash.dismissConfirm"))) return;
    try {
      await api.system.dismissCrash();
    } catch (e) {
      setError(() => sayingFailure(e));
    }
    await load();
  };

  const crash = status?.pendingCrash ?? null;
  const last = status?.lastReport ?? null;
  return (
    <section className="kv-card" aria-labelledby="kv-support-heading" data-testid="support-panel">
      <h2 id="kv-support-heading">{t("support.heading")}</h2>
      {status && (
        <p className="kv-hint" data-testid="support-provider">
          {status.remoteEnabled ? t("support.remote") : t("support.local")}
        </p>
      )}
      {crash && (
        <SupportCrashNotice
          crash={crash}
          onReport={() => {
            setCategory("crash");
            setMessage(t("support.crash.prefill"));
          }}
          onDismiss={() => void dismissCrash()}
        />
      )}
      <form
        className="kv-support-form"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          checks.press(
            () =>
              void submit(api.system.sendSupportReport<SupportReportDelivery>, {
                category,
                message,
                email: email.trim() === "" ? null : email,
                page: window.location.pathname,
                error: crash && category === "crash" ? crash.message : null,
                includeDiagnostics,
              }),
          );
        }}
      >
        <label className="kv-field">
          {t("support.category")}
          <select value={category} onChange={(e) => setCategory(e.target.value as Category)} data-testid="support-category">
            <option value="bug">{t("support.category.bug")}</option>
            <option value="crash">{t("support.category.crash")}</option>
            <option value="feedback">{t("support.category.feedback")}</option>
          </select>
        </label>
        {/* Nothing typed or pasted is cut: a text over the bound is said, and kept for the streamer to shorten. */}
        <Checked
          label={t("support.message")}
          problem={checks.said.message}
          note={
            <p
              className={count > SUPPORT.messageChars.max ? "kv-support-count kv-support-count--over" : "kv-support-count"}
              data-testid="support-count"
            >
              {t("support.messageCount", { count: countText(count, language) })}
            </p>
          }
        >
          {(box) => (
            <textarea
              {...box}
              value={message}
              rows={4}
              onChange={(e) => {
                checks.touch("message");
                setMessage(e.target.value);
              }}
              data-testid="support-message"
            />
          )}
        </Checked>
        <CheckedField
          label={t("support.email")}
          type="text"
          inputMode="email"
          autoComplete="email"
          value={email}
          problem={checks.said.email}
          onChange={(e) => {
            checks.touch("email");
            setEmail(e.target.value);
          }}
          data-testid="support-email"
        />
        <label className="kv-check">
          <input type="checkbox" checked={includeDiagnostics} onChange={(e) => setIncludeDiagnostics(e.target.checked)} />
          {t("support.includeDiagnostics")}
        </label>
        <div className="kv-actions">
          <button
            type="submit"
            className="kv-btn kv-btn--primary"
            disabled={busy || pause > 0 || checks.blocked !== null}
            data-testid="support-submit"
          >
            {t("support.submit")}
          </button>
          <button
            type="button"
            className="kv-btn"
            disabled={busy || pause > 0}
            onClick={() => void submit(api.system.sendDiagnostics<SupportReportDelivery>, { page: window.location.pathname })}
            data-testid="support-diagnostics"
          >
            {t("support.sendDiagnostics")}
          </button>
        </div>
        {checks.blocked !== null && (
          <p className="kv-save-blocked" role="status" data-testid="save-blocked">
            {checks.blocked}
          </p>
        )}
      </form>
      <SupportStatusLines pause={pause} last={last} error={error} />
    </section>
  );
}
