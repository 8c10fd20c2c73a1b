import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App, isOverlayPath } from "./App";
import "./base.css";

const path = location.pathname;
if (isOverlayPath(path)) document.documentElement.classList.add("kv-overlay-page");

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App path={path} />
  </StrictMode>,
);
