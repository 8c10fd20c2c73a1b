// The throwing sticker's asset library on the dashboard.
export const vi = {
  "throwingAssets.heading": "Thư viện vật ném",
  "throwingAssets.hint": "Ảnh PNG, WebP, JPG, GIF (tối đa 4 MB) hoặc model .obj (tối đa 2 MB). Tối đa 32 vật, tổng 32 MB.",
  "throwingAssets.file": "Chọn file",
  "throwingAssets.upload": "Tải lên",
  "throwingAssets.uploaded": "Đã thêm {name}.",
  "throwingAssets.delete": "Xóa",
  "throwingAssets.deleted": "Đã xóa {name}.",
  "throwingAssets.builtin": "Vật mẫu",
  "throwingAssets.kind.image": "Ảnh",
  "throwingAssets.kind.mesh": "Model 3D",
  "throwingAssets.empty": "Chưa có vật nào được tải lên.",
  "throwingAssets.chooseFirst": "Chọn một file.",
  "throwingAssets.priceHint": "Mỗi {price} VND ném 1 vật, tối đa 100 vật mỗi lần donate.",
};

export const en: Record<keyof typeof vi, string> = {
  "throwingAssets.heading": "Throw library",
  "throwingAssets.hint": "PNG, WebP, JPG, GIF pictures (up to 4 MB) or .obj models (up to 2 MB). At most 32 items, 32 MB in all.",
  "throwingAssets.file": "Choose a file",
  "throwingAssets.upload": "Upload",
  "throwingAssets.uploaded": "Added {name}.",
  "throwingAssets.delete": "Delete",
  "throwingAssets.deleted": "Deleted {name}.",
  "throwingAssets.builtin": "Sample",
  "throwingAssets.kind.image": "Picture",
  "throwingAssets.kind.mesh": "3D model",
  "throwingAssets.empty": "Nothing uploaded yet.",
  "throwingAssets.chooseFirst": "Choose a file.",
  "throwingAssets.priceHint": "Every {price} VND throws 1 object, at most 100 per donation.",
};
