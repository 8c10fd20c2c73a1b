// The 3D props of the throwing sticker page, drawn with three.js on a
// transparent WebGL canvas laid over the 2D one. The library is loaded only
// when the first 3D throw arrives, so a page that never sees one stays light.
//
// A mesh document is either a built-in prop ({"preset":"ball"|"pipe"|"bomb"})
// or an uploaded model ({"positions":[x,y,z,...]}, a triangle list centred on
// the origin whose largest side is 1). Both are drawn one canvas pixel per
// world unit, scaled to the throw's size.
import type * as ThreeModule from "three";

type Three = typeof ThreeModule;

export interface MeshPose {
  x: number;
  y: number;
  side: number;
  rotationDegrees: number;
  opacity: number;
}

export interface MeshLayer {
  // Resolves once the throw's prop can be drawn; rejects when its document
  // cannot be read.
  load(id: string, url: string, color: string): Promise<void>;
  remove(id: string): void;
  clear(): void;
  draw(width: number, height: number, poses: Map<string, MeshPose>): void;
  dispose(): void;
}

// At most this many points of an uploaded model (three numbers each): the
// program caps uploads well below it, so more means a document not ours.
const MAX_NUMBERS = 3 * 200_000;

export function meshPositions(document: unknown): Float32Array | null {
  if (!document || typeof document !== "object") return null;
  const positions = (document as { positions?: unknown }).positions;
  if (!Array.isArray(positions) || positions.length === 0 || positions.length % 9 !== 0) return null;
  if (positions.length > MAX_NUMBERS) return null;
  const out = new Float32Array(positions.length);
  for (let i = 0; i < positions.length; i++) {
    const v = positions[i];
    if (typeof v !== "number" || !Number.isFinite(v)) return null;
    out[i] = v;
  }
  return out;
}

export function meshPreset(document: unknown): "ball" | "pipe" | "bomb" | null {
  if (!document || typeof document !== "object") return null;
  const preset = (document as { preset?: unknown }).preset;
  return preset === "ball" || preset === "pipe" || preset === "bomb" ? preset : null;
}

function presetObject(three: Three, preset: "ball" | "pipe" | "bomb", color: string): ThreeModule.Object3D {
  const material = new three.MeshStandardMaterial({ color, roughness: 0.45, metalness: 0.1, transparent: true });
  const group = new three.Group();
  if (preset === "ball") {
    group.add(new three.Mesh(new three.SphereGeometry(0.5, 32, 20), material));
  } else if (preset === "pipe") {
    const body = new three.Mesh(new three.CylinderGeometry(0.34, 0.34, 0.85, 28), material);
    body.position.y = -0.075;
    const rim = new three.Mesh(new three.CylinderGeometry(0.42, 0.42, 0.2, 28), material);
    rim.position.y = 0.4;
    group.add(body, rim);
  } else {
    const dark = new three.MeshStandardMaterial({ color: "#2b2b2b", roughness: 0.6, transparent: true });
    const shell = new three.Mesh(new three.SphereGeometry(0.42, 32, 20), material);
    shell.position.y = -0.08;
    const cap = new three.Mesh(new three.CylinderGeometry(0.12, 0.12, 0.12, 16), dark);
    cap.position.y = 0.36;
    const fuse = new three.Mesh(new three.CylinderGeometry(0.025, 0.025, 0.16, 8), dark);
    fuse.position.set(0.04, 0.48, 0);
    fuse.rotation.z = -0.4;
    group.add(shell, cap, fuse);
  }
  return group;
}

function modelObject(three: Three, positions: Float32Array, color: string): ThreeModule.Object3D {
  const geometry = new three.BufferGeometry();
  geometry.setAttribute("position", new three.BufferAttribute(positions, 3));
  geometry.computeVertexNormals();
  const material = new three.MeshStandardMaterial({
    color,
    roughness: 0.5,
    metalness: 0.05,
    side: three.DoubleSide,
    transparent: true,
  });
  return new three.Mesh(geometry, material);
}

function disposeObject(object: ThreeModule.Object3D) {
  object.traverse((child) => {
    const mesh = child as ThreeModule.Mesh;
    mesh.geometry?.dispose();
    const material = mesh.material as ThreeModule.Material | ThreeModule.Material[] | undefined;
    if (Array.isArray(material)) material.forEach((m) => m.dispose());
    else material?.dispose();
  });
}

function setOpacity(object: ThreeModule.Object3D, opacity: number) {
  object.traverse((child) => {
    const material = (child as ThreeModule.Mesh).material as ThreeModule.Material | undefined;
    if (material && !Array.isArray(material)) material.opacity = opacity;
  });
}

export async function createMeshLayer(canvas: HTMLCanvasElement): Promise<MeshLayer> {
  const three: Three = await import("three");
  const renderer = new three.WebGLRenderer({ canvas, alpha: true, antialias: true, premultipliedAlpha: true });
  renderer.setClearColor(0x000000, 0);
  const scene = new three.Scene();
  scene.add(new three.HemisphereLight(0xffffff, 0x404060, 1.6));
  const sun = new three.DirectionalLight(0xffffff, 2.2);
  sun.position.set(-0.4, 0.8, 1);
  scene.add(sun);
  const camera = new three.OrthographicCamera(0, 1, 0, -1, -10_000, 10_000);
  const props = new Map<string, ThreeModule.Object3D>();

  const layer: MeshLayer = {
    async load(id, url, color) {
      const answer = await fetch(url, { cache: "no-store" });
      if (!answer.ok) throw new Error(`mesh answered ${answer.status}`);
      const document: unknown = await answer.json();
      const preset = meshPreset(document);
      const positions = preset ? null : meshPositions(document);
      if (!preset && !positions) throw new Error("unreadable mesh document");
      const object = preset ? presetObject(three, preset, color) : modelObject(three, positions!, color);
      object.visible = false;
      const previous = props.get(id);
      if (previous) {
        scene.remove(previous);
        disposeObject(previous);
      }
      props.set(id, object);
      scene.add(object);
    },
    remove(id) {
      const object = props.get(id);
      if (!object) return;
      props.delete(id);
      scene.remove(object);
      disposeObject(object);
    },
    clear() {
      for (const id of [...props.keys()]) layer.remove(id);
    },
    draw(width, height, poses) {
      if (canvas.width !== width || canvas.height !== height) renderer.setSize(width, height, false);
      // Canvas pixels with y downwards, as the 2D layer draws.
      camera.left = 0;
      camera.right = width;
      camera.top = 0;
      camera.bottom = -height;
      camera.updateProjectionMatrix();
      let drawn = 0;
      for (const [id, object] of props) {
        const pose = poses.get(id);
        if (!pose) {
          object.visible = false;
          continue;
        }
        object.visible = true;
        drawn += 1;
        object.position.set(pose.x, -pose.y, 0);
        object.scale.setScalar(pose.side);
        const turn = (pose.rotationDegrees * Math.PI) / 180;
        // The program's rotation spins the prop in the picture plane; a
        // slower tumble about the other axes shows that it is solid.
        object.rotation.set(turn * 0.35, turn * 0.6, -turn);
        setOpacity(object, Math.max(0, Math.min(1, pose.opacity)));
      }
      renderer.render(scene, camera);
      // Read by the page's browser check.
      canvas.dataset.drawn = String(drawn);
    },
    dispose() {
      layer.clear();
      renderer.dispose();
    },
  };
  return layer;
}
