// Texts of the font picker that every widget editor uses.
export const vi = {
  "fonts.picker.choose": "Chọn font",
  "fonts.picker.typed": "Font đã gõ",
  "fonts.picker.custom": "Font trong thư mục fonts",
  "fonts.picker.builtIn": "Font có sẵn",
  "fonts.picker.sample": "Aa Ăă Đđ Ơơ 0123",
  "fonts.picker.folderHint": "Chép file font (.ttf, .otf, .woff, .woff2) vào thư mục fonts của Korvanel để dùng ở đây.",
};

export const en: Record<keyof typeof vi, string> = {
  "fonts.picker.choose": "Choose a font",
  "fonts.picker.typed": "Typed font",
  "fonts.picker.custom": "Fonts in the fonts folder",
  "fonts.picker.builtIn": "Built-in fonts",
  "fonts.picker.sample": "Aa Ăă Đđ Ơơ 0123",
  "fonts.picker.folderHint": "Copy font files (.ttf, .otf, .woff, .woff2) into Korvanel's fonts folder to use them here.",
};
