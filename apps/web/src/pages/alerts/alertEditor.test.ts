import { describe, expect, it } from "vitest";
import { sampleItem, type AlertProfile, type LocalVoice } from "../../lib/alerts";
import { insertToken, kindsInOrder, presentedPreview, speaksWith, withVoice } from "./alertEditor";

describe("presentedPreview", () => {
  const test = (over: object) => ({ ...sampleItem("youtube", "super_chat"), sequence: 5, ...over });

  it("answers the first ready test alert of the pair numbered after the route's answer", () => {
    const cases: Array<[object[], number | null]> = [
      [[test({ id: "a" })], 0],
      [[test({ id: "a", sequence: 4 })], null],
      [[test({ id: "a", audioPending: true })], null],
      [[test({ id: "a", preview: false })], null],
      [[test({ id: "a", kind: "membership" })], null],
      [[test({ id: "a", platform: "gank" })], null],
      [[{ nonsense: true }, test({ id: "a", sequence: 4 }), test({ id: "b", sequence: 6 })], 2],
    ];
    for (const [events, index] of cases) {
      expect(presentedPreview(events, "youtube", "super_chat", 4)).toBe(index === null ? null : events[index]);
    }
  });
});

describe("withVoice", () => {
  const profile = { ttsEngine: "vieneu", voiceId: "", language: "vi-VN" } as AlertProfile;
  const voice = (engine: string, id: string, language: string): LocalVoice =>
    ({ id, engine, language, displayName: id, gender: "", description: "", region: "" });

  it("sets the engine and id, and a machine voice's language", () => {
    const machine = withVoice(profile, voice("espeak-ng", "en-us", "en-US"));
    expect([machine.ttsEngine, machine.voiceId, machine.language]).toEqual(["windows", "en-us", "en-US"]);
    const ai = withVoice(profile, voice("vieneu", "Ngọc", "vi"));
    expect([ai.ttsEngine, ai.voiceId, ai.language]).toEqual(["vieneu", "Ngọc", "vi-VN"]);
    expect(speaksWith(machine, voice("espeak-ng", "en-us", ""))).toBe(true);
    expect(speaksWith(machine, voice("vieneu", "en-us", ""))).toBe(false);
  });
});

describe("insertToken", () => {
  it("replaces the selection and puts the caret after the token", () => {
    expect(insertToken("Cảm ơn !", 7, 7, "<donor_name>")).toEqual({ text: "Cảm ơn <donor_name>!", caret: 19 });
    expect(insertToken("ab", 0, 2, "<x>")).toEqual({ text: "<x>", caret: 3 });
    expect(insertToken("ab", 9, 1, "<x>")).toEqual({ text: "ab<x>", caret: 5 });
  });
});

describe("kindsInOrder", () => {
  it("lists the known kinds in the dashboard's order and the streamer's own after them", () => {
    expect(kindsInOrder("youtube", ["zeta", "gift_membership", "super_chat", "alpha", "membership"]))
      .toEqual(["super_chat", "membership", "gift_membership", "alpha", "zeta"]);
  });
});
