// The standings as the program counts them now.
import { useI18n } from "../../../lib/i18n";
import { formatVnd } from "../../../lib/money";
import { type LeaderboardEntry } from "../../../lib/overlayFeatures";

export function LeaderboardStandings({ entries }: { entries: LeaderboardEntry[] }) {
  const { t, language } = useI18n();
  return (
    <>
      <h3>{t("leaderboard.standings")}</h3>
      {entries.length === 0 ? (
        <p>{t("leaderboard.empty")}</p>
      ) : (
        <ol className="kv-standings" data-testid="leaderboard-standings">
          {entries.map((e) => (
            <li key={e.donorKey}>
              <span>{e.donorName}</span> <strong>{formatVnd(e.totalVnd, language)}</strong> ({e.eventCount})
            </li>
          ))}
        </ol>
      )}
    </>
  );
}
