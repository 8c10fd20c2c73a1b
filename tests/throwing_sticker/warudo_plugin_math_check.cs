// Checks the bridge plug-in's engine-free contact and reaction classes, compiled
// together with the classes cut out of the rendered plug-in. Prints one line per
// failed check and exits with 1 when any failed.
using System;
using System.Collections.Generic;
using System.Threading;

namespace Korvanel.Warudo
{
    public static class PluginMathCheck
    {
        static int failures;

        static void Check(bool ok, string what)
        {
            if (ok) return;
            failures++;
            Console.WriteLine("FAILED: " + what);
        }

        static bool Near(double a, double b, double eps = 1e-9) { return Math.Abs(a - b) <= eps; }

        // A closed box of twelve triangles and a fan of thin, slanted triangles beside it.
        static Vec3[] MeshTable(System.Random random)
        {
            var corners = new List<Vec3>();
            Vec3[] box =
            {
                new Vec3(-0.2, 0, -0.1), new Vec3(0.2, 0, -0.1), new Vec3(0.2, 0.5, -0.1), new Vec3(-0.2, 0.5, -0.1),
                new Vec3(-0.2, 0, 0.1), new Vec3(0.2, 0, 0.1), new Vec3(0.2, 0.5, 0.1), new Vec3(-0.2, 0.5, 0.1)
            };
            int[] faces = { 0, 1, 2, 0, 2, 3, 4, 6, 5, 4, 7, 6, 0, 4, 5, 0, 5, 1, 3, 2, 6, 3, 6, 7, 0, 3, 7, 0, 7, 4, 1, 5, 6, 1, 6, 2 };
            foreach (int f in faces) corners.Add(box[f]);
            for (int i = 0; i < 300; i++)
            {
                var centre = new Vec3(random.NextDouble() * 2 - 1, random.NextDouble() * 2 - 1, random.NextDouble() * 2 - 1);
                for (int k = 0; k < 3; k++)
                    corners.Add(centre + new Vec3(random.NextDouble() - 0.5, random.NextDouble() - 0.5, random.NextDouble() - 0.5) * 0.3);
            }
            return corners.ToArray();
        }

        // Our own segment test for the brute force: the plane crossing, then the point inside all three edges.
        static bool Crosses(Vec3 start, Vec3 end, Vec3 a, Vec3 b, Vec3 c, out double t)
        {
            t = 0;
            var normal = Vec3.Cross(b - a, c - a);
            double along = Vec3.Dot(normal, end - start);
            if (Math.Abs(along) < 1e-12) return false;
            t = Vec3.Dot(normal, a - start) / along;
            if (t < 0) return false;
            var p = start + (end - start) * t;
            double e0 = Vec3.Dot(Vec3.Cross(b - a, p - a), normal);
            double e1 = Vec3.Dot(Vec3.Cross(c - b, p - b), normal);
            double e2 = Vec3.Dot(Vec3.Cross(a - c, p - c), normal);
            return e0 >= 0 && e1 >= 0 && e2 >= 0;
        }

        static void TreeMatchesBruteForce()
        {
            var random = new System.Random(7);
            var corners = MeshTable(random);
            var tree = new TriangleTree(corners, null);
            Check(tree.Triangles == corners.Length / 3, "the tree keeps every triangle");
            int hits = 0;
            for (int s = 0; s < 2000; s++)
            {
                var start = new Vec3(random.NextDouble() * 3 - 1.5, random.NextDouble() * 3 - 1.5, random.NextDouble() * 3 - 1.5);
                var end = s % 5 == 0 ? start + new Vec3(0, 0, random.NextDouble() * 2 - 1)
                                     : new Vec3(random.NextDouble() * 3 - 1.5, random.NextDouble() * 3 - 1.5, random.NextDouble() * 3 - 1.5);
                double limit = s % 3 == 0 ? 0.5 : 1;
                double bestT = limit;
                int best = -1;
                for (int i = 0; i < corners.Length / 3; i++)
                {
                    double t;
                    if (Crosses(start, end, corners[3 * i], corners[3 * i + 1], corners[3 * i + 2], out t) && t <= bestT)
                    {
                        bestT = t;
                        best = i;
                    }
                }
                double fraction;
                Vec3 normal;
                bool hit = tree.Cast(start, end, limit, out fraction, out normal);
                Check(hit == (best >= 0), "segment " + s + ": tree and brute force agree on a hit");
                if (!hit || best < 0) continue;
                hits++;
                Check(Near(fraction, bestT, 1e-7), "segment " + s + ": the nearest hit " + fraction + " vs " + bestT);
                Check(Vec3.Dot(normal, end - start) <= 0, "segment " + s + ": the normal faces against the motion");
                Check(Near(normal.Length, 1, 1e-6), "segment " + s + ": the normal is a unit vector");
            }
            Check(hits > 200, "the table gives enough hits to compare (" + hits + ")");

            // Straight down onto the box's top face from above, along an axis with no x or z motion.
            var boxOnly = new Vec3[36];
            Array.Copy(corners, boxOnly, 36);
            var boxTree = new TriangleTree(boxOnly, null);
            double down;
            Vec3 up;
            Check(boxTree.Cast(new Vec3(0.01, 2, 0.01), new Vec3(0.01, 0.25, 0.01), 1, out down, out up), "an axis-aligned cast meets the box");
            Check(up.Y > 0.99, "the top face's normal points up, against the motion");
            Check(tree.MeetsRoot(new Vec3(5, 5, 5), new Vec3(6, 6, 6), 0.1) == false, "a segment far away misses the root box");
            Check(tree.MeetsRoot(new Vec3(1.6, 0, 0), new Vec3(1.6, 0.1, 0), 1), "the grown root box catches a near segment");
        }

        static void ProbesSpreadOverTheSurface()
        {
            var cube = new List<Vec3>();
            for (int i = 0; i < 8; i++) cube.Add(new Vec3((i & 1) == 0 ? -0.5 : 0.5, (i & 2) == 0 ? -0.5 : 0.5, (i & 4) == 0 ? -0.5 : 0.5));
            var probes = ContactProbes.Build(cube);
            Check(probes.Length == 8, "a cube gives its eight corners as probes (" + probes.Length + ")");
            var sphere = new List<Vec3>();
            for (int i = 0; i < 500; i++)
            {
                double y = 1 - 2 * (i + 0.5) / 500, r = Math.Sqrt(1 - y * y), a = i * 2.4;
                sphere.Add(new Vec3(Math.Cos(a) * r, y, Math.Sin(a) * r));
            }
            var round = ContactProbes.Build(sphere);
            Check(round.Length > 40 && round.Length <= ContactProbes.Count, "a sphere gives close to 48 distinct probes (" + round.Length + ")");
            Check(ContactProbes.Build(new List<Vec3>()).Length == 0, "no vertices, no probes");
        }

        static void RegionsByBone()
        {
            string[,] table =
            {
                { "Head", "head" }, { "Neck", "head" }, { "LeftHand", "leftArm" }, { "RightShoulder", "rightArm" },
                { "LeftToes", "leftLeg" }, { "RightUpperLeg", "rightLeg" }, { "UpperChest", "torso" }, { "Hips", "torso" },
                { "Jaw", "unknown" }, { "LeftThumbProximal", "unknown" }, { "", "unknown" }
            };
            for (int i = 0; i < table.GetLength(0); i++)
                Check(KorvanelBridge.LocalizedReaction.Region(table[i, 0]) == table[i, 1], "the region of " + table[i, 0]);
        }

        static void JointWeightsFadeAlongTheLimb()
        {
            // hips(0) - spine(1) - head(2); spine - left arm(3) - left hand(4); hips - right leg(5) - right foot(6)
            int[] parent = { -1, 0, 1, 1, 3, 0, 5 };
            var distance = KorvanelBridge.LocalizedReaction.JointDistances(parent, 4);
            Check(distance[4] == 0 && distance[3] == 1 && distance[1] == 2, "distances along the arm");
            Check(distance[6] == -1 && distance[0] == -1, "the opposite limb is out of reach");
            Check(KorvanelBridge.LocalizedReaction.Weight(distance[6], 2) == 0, "the opposite limb does not move");
            Check(Near(KorvanelBridge.LocalizedReaction.Weight(1, 0), 0.24) && Near(KorvanelBridge.LocalizedReaction.Weight(2, 2), 0.12), "neighbour weights");
            Check(KorvanelBridge.LocalizedReaction.Floor(false, "torso") == 1 && KorvanelBridge.LocalizedReaction.Floor(true, "torso") == 0.35
                  && KorvanelBridge.LocalizedReaction.Floor(true, "leftArm") == 0.04, "softening floors");
            var bounded = KorvanelBridge.LocalizedReaction.Bounded(new Vec3(15, 0, 0), new Vec3(5, 0, 0), 1);
            Check(Near(bounded.X, 1), "a push is bounded by 16 heights a second along it (" + bounded.X + ")");
            Check(KorvanelBridge.LocalizedReaction.AngularChange(new Vec3(10, 0, 0), new Vec3(0, 0, 100), 1).Length <= 6 + 1e-9, "the turn is limited");
        }

        static void BudgetsHoldTheirLimits()
        {
            var hit = new KorvanelBridge.HitBudget(0);
            var v = new Vec3(0, 0, 5);
            var d = new Vec3(0, 0, 1);
            var first = ImpactMath.ContactImpulse(v, d, 1.8, 2, hit.Refill(0));
            Check(Near(first.Length, 14), "recoil 1.8 and burst 2 ask 7 + 7 (" + first.Length + ")");
            hit.Spend(first.Length);
            hit.Spend(8);
            var cut = ImpactMath.ContactImpulse(v, d, 1.8, 2, hit.Refill(0));
            Check(Near(cut.Length, 2), "a second hit on the same body gets what remains of 24 (" + cut.Length + ")");
            Check(Near(hit.Refill(0.5), 10), "the body's budget refills at 24 a second");
            Check(hit.Refill(10) == 0, "the load never goes below 0");

            var force = new ForceBudget(0);
            Check(Near(force.Accept(10, 0), 10) && Near(force.Accept(10, 0), 4) && force.Accept(10, 0) == 0, "the character takes at most 14 at once");
            Check(Near(force.Accept(10, 0.5), 7), "the character's budget refills at 14 a second");

            Check(ImpactMath.ContactImpulse(v, d, 0, 0, 0).Length == 0, "no recoil and no burst force: no impulse");
            Check(ImpactMath.BodyVelocity(v, d, 1.6, 0.2, 0, 0).Length == 0, "no body force: no body velocity");
            var extra = ImpactMath.BodyVelocity(new Vec3(0, 0, 100), d, 1, 0.3, 2, 2);
            Check(Near(extra.Length, 1.4), "the body velocity is capped at 1.4 heights a second");
            Check(ImpactMath.Into(new Vec3(0, 0, 3), Vec3.Zero).Z == 1, "a degenerate normal pushes along the motion");
        }

        static void ReboundLeavesTheSurface()
        {
            double h = 1.7;
            var n = new Vec3(0, -1, 0.05).Unit;
            var graze = ImpactMath.Rebound(new Vec3(4, 0.1, 0), n, h);
            Check(Vec3.Dot(graze, n) >= 0.4 * h - 1e-9, "a graze under the chin still leaves with 0.4 heights of outward speed");
            var hard = ImpactMath.Rebound(new Vec3(0, 0, -60), new Vec3(0, 0, 1), h);
            Check(hard.Length <= 3 * h + 1e-9, "the rebound is at most 3 heights a second");
            Check(ImpactMath.Spin(new Vec3(30, 0, 0), new Vec3(0, 0, 1), Vec3.Zero).Length <= ImpactMath.MaxSpin + 1e-9, "the spin is limited to 18");
            Check(Near(ImpactMath.PushOut(1), 0.02) && Near(ImpactMath.PushOut(0.1), 0.005), "the push out of the surface");
        }

        static byte[] Picture(int w, int h, Func<int, int, byte> alpha)
        {
            var rgba = new byte[w * h * 4];
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) { int at = (y * w + x) * 4; rgba[at] = 200; rgba[at + 1] = 100; rgba[at + 2] = 50; rgba[at + 3] = alpha(x, y); }
            return rgba;
        }

        static void StickersGetAClosedOutline()
        {
            var disc = Picture(40, 20, (x, y) => (x - 20) * (x - 20) / 4 + (y - 10) * (y - 10) < 64 ? (byte)255 : (byte)0);
            var mesh = StickerGeometry.Build(disc, 40, 20);
            Check(mesh != null && mesh.Segments > 8, "a disc has an outline");
            if (mesh != null)
            {
                Check(mesh.Positions.Length == 8 + mesh.Segments * 12 && mesh.Triangles.Length == 12 + mesh.Segments * 18, "faces and three wall bands per segment");
                foreach (var seg in StickerGeometry.Contour(disc, 40, 20))
                {
                    // The outward normal (dy, -dx) points away from the disc's centre.
                    double mx = (seg.X0 + seg.X1) / 2, my = (seg.Y0 + seg.Y1) / 2;
                    double nx = seg.Y1 - seg.Y0, ny = -(seg.X1 - seg.X0);
                    if (nx * mx + ny * my <= 0) { Check(false, "a segment's normal points inwards"); break; }
                }
                double top = double.NegativeInfinity;
                foreach (var p in mesh.Positions) top = Math.Max(top, Math.Abs(p.X));
                Check(top <= 0.5 + 1e-9, "the longer side spans 1");
            }
            var full = Picture(8, 8, (x, y) => 255);
            var square = StickerGeometry.Contour(full, 8, 8);
            double length = 0;
            foreach (var seg in square) length += Math.Sqrt((seg.X1 - seg.X0) * (seg.X1 - seg.X0) + (seg.Y1 - seg.Y0) * (seg.Y1 - seg.Y0));
            Check(length > 3.5 && length < 4.01, "an opaque picture's outline closes at its edges (" + length + ")");

            var faint = Picture(16, 16, (x, y) => (byte)(32 + (x + y) * 3));
            int x0, y0, x1, y1;
            Check(StickerGeometry.OpaqueBox(faint, 16, 16, out x0, out y0, out x1, out y1), "alpha 32 to 127 passes the opaque-box test");
            Check(StickerGeometry.Build(faint, 16, 16) == null, "but has no outline");
            Check(!StickerGeometry.OpaqueBox(Picture(4, 4, (x, y) => 31), 4, 4, out x0, out y0, out x1, out y1), "alpha below 32 is not opaque");

            var noisy = Picture(256, 256, (x, y) => ((x * 7 + y * 13) % 5 < 2) ? (byte)255 : (byte)0);
            Check(StickerGeometry.Contour(noisy, 256, 256).Count <= StickerGeometry.MaxSegments, "a busy picture's outline is kept to 4096 segments");

            var atlas = StickerGeometry.Atlas(Picture(2, 1, (x, y) => 255), 2, 1);
            Check(atlas.Length == 8 * 4 && atlas[2 * 4 + 3] == 0 && atlas[4 * 4] == 255 && atlas[6 * 4] == 20 && atlas[6 * 4 + 2] == 22 && atlas[7 * 4 + 3] == 255, "the atlas row layout");
        }

        static void MusclesSoftenAndComeBack()
        {
            var muscle = new KorvanelBridge.BodyMuscle();
            var values = new double[] { 1, 0.8, 1 };
            muscle.Soften(1, 0.04, 1, 0, values);
            Check(Near(muscle.Floor[0], 0.04) && Near(muscle.Floor[1], 0.12) && Near(muscle.Floor[2], 0.10), "a full-weight softening's floors");
            muscle.Soften(0.1, 0.04, 10, 0.1, values);
            Check(Near(muscle.Floor[0], 0.04) && Near(muscle.End, 4), "floors keep their lowest; the end stays within 4 seconds");
            Check(muscle.Recover(0.2, values) && values[1] < 0.8 && values[0] < 1, "recovering writes loosened values");
            values[0] += 0.01;
            values[2] = 0.5;
            Check(muscle.Recover(0.25, values) && muscle.Owned[0] && !muscle.Owned[2], "the ragdoll's own pin rise keeps ownership, another change gives it up");
            Check(!muscle.Recover(4, values), "at the end the muscle is restored");
            muscle.Restore(4, values);
            Check(values[0] == 1 && Near(values[1], 0.8) && values[2] == 0.5 && !muscle.Active, "restoring puts back the bases still ours");
        }

        static void VisibleTimingAndGate()
        {
            var motion = new ContactMotion("head", 1.0);
            motion.BeginFrame(); motion.Rendered(ContactMotion.Adjacent, 3); motion.EndFrame(1.01);
            Check(motion.VisibleSamples == 0 && !motion.Visible, "a frame without the hit region is no visible sample");
            motion.BeginFrame(); motion.Rendered(ContactMotion.Primary, 0.1); motion.EndFrame(1.02);
            Check(motion.VisibleSamples == 1 && !motion.Visible, "a tiny turn is not yet visible");
            motion.BeginFrame(); motion.Rendered(ContactMotion.Primary, 0.3); motion.EndFrame(1.05);
            motion.BeginFrame(); motion.Rendered(ContactMotion.Primary, 2); motion.EndFrame(1.09);
            Check(motion.Visible && Near(motion.ContactToVisibleMs, 50, 1e-6) && motion.VisiblePeak[0] == 2, "the first visible moment and the peak");
            Check(double.IsNaN(motion.Peak[ContactMotion.Distant]), "an unmeasured peak stays unknown");

            var gate = new RenderReactionGate();
            Check(gate.BeginPresentation(5) && !gate.BeginPresentation(5) && gate.BeginPresentation(6), "one presentation per rendered frame");
            Check(gate.BeginObservation(5) && !gate.BeginObservation(5), "one observation per rendered frame");
        }

        static void ShellBuildsOffTheMainThread()
        {
            Check(SurfaceContact.DominantBone(new[] { 3, 1, 0, 0, 1, 3, 0, 0, 3, 1, 0, 0 }, new[] { 0.5, 0.5, 0, 0, 0.5, 0.5, 0, 0, 0.5, 0.5, 0, 0 }) == 3,
                  "a tie goes to the first bone in corner order");
            Check(SurfaceContact.DominantBone(new[] { 3, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0 }, new[] { 0.6, 0.4, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0 }) == 1,
                  "the greatest summed weight wins");
            var shell = new SurfaceContact();
            var part = new SurfaceContact.Part();
            part.Corners.AddRange(MeshTable(new System.Random(3)));
            shell.Parts.Add(part);
            Check(shell.Preparing && shell.ReportedParts == 0, "a shell is preparing until its trees are built");
            var done = new ManualResetEvent(false);
            shell.StartBuild(s => done.Set());
            Check(done.WaitOne(10000) && shell.IsReady && !shell.Preparing && shell.ReportedParts == 1 && part.Tree != null, "the worker marks the shell ready");
            var cancelled = new SurfaceContact();
            cancelled.Parts.Add(new SurfaceContact.Part());
            cancelled.Parts[0].Corners.AddRange(MeshTable(new System.Random(4)));
            cancelled.Cancel();
            cancelled.BuildTrees(null);
            Check(!cancelled.IsReady && !cancelled.Preparing, "a cancelled build never becomes ready");
            var empty = new SurfaceContact();
            empty.StartBuild(null);
            Check(!empty.HasGeometry && !empty.Preparing, "a shell without parts has no geometry");
            Check(SurfaceContact.Signature(new[] { "Hat" }, new[] { "10,1,20", "11,0,0" }) == "Hat:10,1,20,11,0,0", "the signature");
        }

        static double AlphaOf(BurstGeometry g, int from, int to)
        {
            double most = 0;
            for (int v = from; v < to; v++) most = Math.Max(most, g.Colour[4 * v + 3]);
            return most;
        }

        static void BurstIsOneBoundedMesh()
        {
            var g = new BurstGeometry("0f8fad5b-d9cb-469f-a165-70867728950e", 1, 0.7, 0.28);
            Check(g.Position.Length == 2 * 584 && g.Uv.Length == 2 * 584 && g.Colour.Length == 4 * 584, "the burst has 584 vertices");
            Check(g.Triangles.Length == 1476, "the burst has 1476 triangle indices");
            var used = new bool[584];
            foreach (int i in g.Triangles) if (i >= 0 && i < 584) used[i] = true; else Check(false, "index " + i + " lies outside the vertices");
            Check(Array.TrueForAll(used, u => u), "every vertex belongs to a triangle");
            for (int i = 0; i < 1476; i += 3)
                Check(g.Triangles[i] != g.Triangles[i + 1] && g.Triangles[i + 1] != g.Triangles[i + 2] && g.Triangles[i] != g.Triangles[i + 2], "triangle " + i / 3 + " has three corners");
            for (int v = 0; v < 584; v++)
            {
                double u = g.Uv[2 * v], w = g.Uv[2 * v + 1];
                bool smoke = v < 56, glow = v >= 56 && v < 140;
                bool band = smoke ? w <= 96.0 / 196 + 1e-9 : glow ? w >= 96.0 / 196 - 1e-9 && w <= 192.0 / 196 + 1e-9 : w > 192.0 / 196 && w < 1;
                Check(u >= 0 && u <= 1 && band, "vertex " + v + " samples its part of the atlas (" + u + ", " + w + ")");
            }
            // The flash alone opens the burst, and nothing is left at its end.
            Check(AlphaOf(g, 0, 558) == 0 && AlphaOf(g, 558, 584) == 1, "the first moment shows only the flash");
            for (int step = 0; step <= 40; step++)
            {
                double h = step / 40.0;
                g.Update(h);
                bool inside = true, colours = true;
                for (int v = 0; v < 584; v++)
                {
                    double x = g.Position[2 * v], y = g.Position[2 * v + 1];
                    inside &= !double.IsNaN(x) && !double.IsNaN(y) && Math.Abs(x) <= 0.8 && Math.Abs(y) <= 0.8;
                    for (int c = 0; c < 4; c++) colours &= g.Colour[4 * v + c] >= 0 && g.Colour[4 * v + c] <= 1;
                }
                Check(inside, "at " + h + " the burst stays inside its fixed bounds");
                Check(colours, "at " + h + " every colour lies in 0 to 1");
                if (step == 10) Check(AlphaOf(g, 0, 140) > 0 && AlphaOf(g, 168, 558) > 0, "a quarter in, particles and ring show");
            }
            Check(AlphaOf(g, 0, 584) == 0, "the last moment shows nothing");
            var same = new BurstGeometry("0f8fad5b-d9cb-469f-a165-70867728950e", 1, 0.7, 0.28);
            var other = new BurstGeometry("7c9e6679-7425-40de-944b-e07fc1f90ae7", 1, 0.7, 0.28);
            same.Update(0.3);
            other.Update(0.3);
            g.Update(0.3);
            bool equal = true, differs = false;
            for (int i = 0; i < g.Position.Length; i++) { equal &= g.Position[i] == same.Position[i]; differs |= g.Position[i] != other.Position[i]; }
            Check(equal && differs, "the job id seeds the burst");
            Check(BurstGeometry.Seed("") == 2166136261u && BurstGeometry.Seed("a") == 0xe40c292cu, "the seed is the 32-bit FNV-1a hash");
        }

        static double Hash01(uint v) { v = (v ^ (v >> 13)) * 1274126177u; return (v ^ (v >> 16)) / 4294967295.0; }

        static void BurstAtlasHasItsBands()
        {
            var atlas = BurstGeometry.Atlas();
            Check(atlas.Length == 384 * 196 * 4, "the atlas is 384 by 196");
            Func<int, int, int, byte> at = (x, y, c) => atlas[(y * 384 + x) * 4 + c];
            bool white = true;
            for (int y = 192; y < 196; y++) for (int x = 0; x < 384; x++) for (int c = 0; c < 4; c++) white &= at(x, y, c) == 255;
            Check(white, "the top rows are white and opaque");
            int clouded = 0;
            bool bands = true;
            for (int y = 0; y < 96; y++)
                for (int x = 0; x < 384; x++)
                {
                    if (at(x, y, 3) > 0) clouded++;
                    bands &= at(x, y, 3) == at(x, y + 96, 3) && at(x, y + 96, 0) >= at(x, y, 0) && at(x, y + 96, 0) >= 165;
                }
            Check(bands, "the second band is the first, lighter");
            Check(clouded > 384 * 96 / 10 && at(0, 0, 3) == 0 && at(383, 95, 3) == 0, "each tile is a cloud that fades before its corners (" + clouded + ")");
            double lo = 1, hi = 0;
            for (int i = 0; i < 2000; i++) { double n = BurstGeometry.Noise(i * 0.37 - 300, i * 0.11 - 90, (uint)i); lo = Math.Min(lo, n); hi = Math.Max(hi, n); }
            Check(lo >= 0 && hi <= 1 && hi - lo > 0.8, "the value noise spans 0 to 1");
            Check(Near(BurstGeometry.Noise(3, 4, 7), Hash01(3 * 374761393u + 4 * 668265263u + 7 * 144269u)), "at a lattice point the noise is its corner's hash");
        }

        public static int Main()
        {
            TreeMatchesBruteForce();
            ProbesSpreadOverTheSurface();
            RegionsByBone();
            JointWeightsFadeAlongTheLimb();
            BudgetsHoldTheirLimits();
            ReboundLeavesTheSurface();
            StickersGetAClosedOutline();
            MusclesSoftenAndComeBack();
            VisibleTimingAndGate();
            ShellBuildsOffTheMainThread();
            BurstIsOneBoundedMesh();
            BurstAtlasHasItsBands();
            Console.WriteLine(failures == 0 ? "all checks passed" : failures + " checks failed");
            return failures == 0 ? 0 : 1;
        }
    }
}
