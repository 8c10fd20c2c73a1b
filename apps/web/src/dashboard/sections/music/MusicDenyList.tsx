// The local deny list on the music card: how full it is, and a warning that
// stays while the last learn into a full list pushed older recordings out
// (those may play again).
import { useState } from "react";
import { usePolledDocument } from "../../../lib/followedDocument";
import { useI18n } from "../../../lib/i18n";
import { denyListLines, type DenyListStatus } from "./denyList";
import { api } from "../../../lib/endpoints";

const POLL_MS = 5000;

export function MusicDenyList() {
  const { t, language } = useI18n();
  const [status, setStatus] = useState<DenyListStatus | null>(null);
  // A failed read is not told here: the card's own notices already say when
  // Korvanel cannot be reached.
  usePolledDocument(api.music.denyList<DenyListStatus>, setStatus, POLL_MS);

  return (
    <fieldset className="kv-fieldset" data-testid="music-deny-list">
      <legend>{t("music.denyList.heading")}</legend>
      <p className="kv-hint">{t("music.denyList.intro")}</p>
      {status &&
        denyListLines(status, t, language).map((line) => (
          <p
            key={line.testId}
            className={line.warn ? "kv-status__error" : "kv-hint"}
            role={line.warn ? "status" : undefined}
            data-testid={line.testId}
          >
            {line.text}
          </p>
        ))}
    </fieldset>
  );
}
