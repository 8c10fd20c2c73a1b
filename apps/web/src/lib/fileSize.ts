/** Bytes as a streamer reads a file's size: "20 MB", "1,5 MB", "640 KB"; never under 1 KB. */
export function fileSizeText(bytes: number, language: string): string {
  const mb = bytes / 1_048_576;
  const format = (n: number, digits: number) => n.toLocaleString(language === "vi" ? "vi-VN" : "en-US", { maximumFractionDigits: digits });
  return mb >= 1 ? `${format(mb, 1)} MB` : `${format(Math.max(1, bytes / 1024), 0)} KB`;
}

/** Bytes counted exactly: "20.971.521 byte", "20,971,521 bytes". */
export function byteCountText(bytes: number, language: string): string {
  const count = bytes.toLocaleString(language === "vi" ? "vi-VN" : "en-US");
  return language === "vi" ? `${count} byte` : `${count} bytes`;
}
