// The throwing sticker's asset library on the dashboard.
import { THROWING_REFUSALS, THROWING_STICKER } from "../../generated/documentRules";

/** A sample's name as the program lists it, which is its Vietnamese name. */
const sample = (id: (typeof THROWING_STICKER.samples)[number]["id"]) => THROWING_STICKER.samples.find((s) => s.id === id)?.name ?? id;
/** What one upload and the library may hold, as the program checks them. */
const A = THROWING_STICKER.assets;

export const vi = {
  "throwingAssets.heading": "Thư viện vật ném",
  "throwingAssets.hint": `Ảnh PNG, WebP, JPG, GIF (tối đa ${A.imageMaxMb} MB) hoặc model .obj (tối đa ${A.meshMaxMb} MB). Tối đa ${A.libraryMaxItems} vật, tổng ${A.libraryMaxMb} MB.`,
  "throwingAssets.file": "Chọn file",
  "throwingAssets.upload": "Tải lên",
  "throwingAssets.uploaded": "Đã thêm {name}.",
  "throwingAssets.delete": "Xóa",
  "throwingAssets.deleted": "Đã xóa {name}.",
  "throwingAssets.deleteConfirm": "Xóa “{name}”? Các lần ném đang chọn vật này sẽ không còn ném được nó.",
  "throwingAssets.builtin": "Vật mẫu",
  "throwingAssets.sample.ball": sample("ball"),
  "throwingAssets.sample.pipe": sample("pipe"),
  "throwingAssets.sample.bomb": sample("bomb"),
  "throwingAssets.sample.spark": sample("spark"),
  "throwingAssets.kind.image": "Ảnh",
  "throwingAssets.kind.mesh": "Model 3D",
  "throwingAssets.empty": "Chưa có vật nào được tải lên.",
  "throwingAssets.chooseFirst": "Chọn một file.",
  "throwingAssets.priceHint": `Mỗi {price} VND ném 1 vật, tối đa ${THROWING_STICKER.paidStickersMax} vật mỗi lần donate.`,
  // The picture checks of an upload answer these codes.
  "error.image_too_large": `Ảnh quá lớn: tối đa ${A.imageMaxMb} MB.`,
  "error.image_format_invalid": "File này không phải ảnh PNG, JPG, GIF hoặc WebP.",
  "error.image_decode_failed": "Không đọc được ảnh: file bị hỏng hoặc không trọn vẹn.",
  "error.image_dimensions_too_large": `Ảnh quá lớn: tối đa ${A.imageMaxSide} × ${A.imageMaxSide} điểm ảnh.`,
  "error.image_dimensions_invalid": "Ảnh không có kích thước: chiều rộng hoặc chiều cao bằng 0.",
  "error.throwing_asset_library_full": A.libraryFull,
  "error.throwing_asset_unknown": THROWING_REFUSALS.throwing_asset_unknown,
  "error.throwing_asset_builtin": THROWING_REFUSALS.throwing_asset_builtin,
  "error.throwing_asset_in_use": THROWING_REFUSALS.throwing_asset_in_use,
  "error.throwing_asset_name_invalid": THROWING_REFUSALS.throwing_asset_name_invalid,
  "error.throwing_asset_kind_invalid": THROWING_REFUSALS.throwing_asset_kind_invalid,
};

export const en: Record<keyof typeof vi, string> = {
  "throwingAssets.heading": "Throw library",
  "throwingAssets.hint": `PNG, WebP, JPG, GIF pictures (up to ${A.imageMaxMb} MB) or .obj models (up to ${A.meshMaxMb} MB). At most ${A.libraryMaxItems} items, ${A.libraryMaxMb} MB in all.`,
  "throwingAssets.file": "Choose a file",
  "throwingAssets.upload": "Upload",
  "throwingAssets.uploaded": "Added {name}.",
  "throwingAssets.delete": "Delete",
  "throwingAssets.deleted": "Deleted {name}.",
  "throwingAssets.deleteConfirm": "Delete “{name}”? Throws that pick this object will no longer throw it.",
  "throwingAssets.builtin": "Sample",
  "throwingAssets.sample.ball": "Ball",
  "throwingAssets.sample.pipe": "Pipe",
  "throwingAssets.sample.bomb": "Toy bomb",
  "throwingAssets.sample.spark": "Star",
  "throwingAssets.kind.image": "Picture",
  "throwingAssets.kind.mesh": "3D model",
  "throwingAssets.empty": "Nothing uploaded yet.",
  "throwingAssets.chooseFirst": "Choose a file.",
  "throwingAssets.priceHint": `Every {price} VND throws 1 object, at most ${THROWING_STICKER.paidStickersMax} per donation.`,
  "error.image_too_large": `The picture is too large: at most ${A.imageMaxMb} MB.`,
  "error.image_format_invalid": "This file is not a PNG, JPG, GIF or WebP picture.",
  "error.image_decode_failed": "The picture cannot be read: the file is damaged or incomplete.",
  "error.image_dimensions_too_large": `The picture is too large: at most ${A.imageMaxSide} × ${A.imageMaxSide} pixels.`,
  "error.image_dimensions_invalid": "The picture has no size: its width or height is 0.",
  "error.throwing_asset_library_full": `The library is full (${A.libraryMaxItems} items / ${A.libraryMaxMb} MB). Delete something unused and try again.`,
  "error.throwing_asset_unknown": "That object does not exist.",
  "error.throwing_asset_builtin": "Samples cannot be deleted.",
  "error.throwing_asset_in_use": "A chat command uses this object. Change or remove the command first.",
  "error.throwing_asset_name_invalid": `An object's name needs 1–${A.nameMaxChars} characters.`,
  "error.throwing_asset_kind_invalid": "Only PNG, WebP, JPG, GIF pictures or OBJ models are taken.",
};
