// The VMC link to an avatar program such as VSeeFace: one UDP socket on
// 127.0.0.1 that hears the program's own stream (its root pose and blend
// shapes) and sends back a root pose pushed by a hit and the hit's blend
// shape. Owned by the runner's task; the socket never blocks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>

#include "core/error.h"
#include "core/time.h"
#include "throwing_sticker/settings/settings.h"
#include "throwing_sticker/trace.h"
#include "throwing_sticker/vmc/osc_codec.h"

namespace korvanel::throwing_sticker::vmc {

using Pose = std::array<float, 7>;  // position x, y, z; quaternion x, y, z, w

inline constexpr std::size_t kMaxBlendShapes = 128;
inline constexpr std::size_t kDatagramsPerPass = 64;

class VmcLink {
public:
    // Binds 127.0.0.1:`receive_port`; "vmc_port_busy" when it cannot.
    static Result<VmcLink> open(std::uint16_t receive_port, std::uint16_t send_port, SteadyTime now);
    VmcLink(VmcLink&& other) noexcept;
    VmcLink& operator=(VmcLink&& other) noexcept;
    VmcLink(const VmcLink&) = delete;
    ~VmcLink();

    // Reads what is waiting (at most 64 datagrams), loopback senders only.
    void receive(SteadyTime now);
    // Applies one parsed message of the avatar program's stream.
    void apply(const OscMessage& message, SteadyTime now);
    // A root pose arrived less than 2 seconds ago.
    bool streaming(SteadyTime now) const;
    // The blend-shape names heard so far, in name order.
    std::vector<std::string> blend_shape_names() const;
    // Test hook: the last root pose heard.
    const std::optional<Pose>& received_pose_for_tests() const { return received_; }

    void send_available(SteadyTime now);
    void send_blend(std::string_view name, float value, SteadyTime now);
    void send_root_pose(const Pose& pose, SteadyTime now);

    // The end of a world step: the push of a hit and its blend shape.
    // `hit`: a flight hit the avatar in this step; `offset_x`, `tilt`: the
    // current push; `pending`: a push is still running.
    void tick(bool hit, bool force, const ThrowingStickerSettings& settings, double offset_x, double tilt, bool pending,
              SteadyTime now);
    // Back to rest: the base pose once, the blend released.
    void rest(SteadyTime now);

private:
    VmcLink() = default;
    void send(const std::string& datagram);
    void release_blend(SteadyTime now);

    int fd_ = -1;
    sockaddr_in target_{};
    SteadyTime opened_{};
    std::optional<Pose> received_;
    std::optional<SteadyTime> received_at_;
    std::optional<Pose> base_;
    std::optional<std::string> blend_;
    std::optional<SteadyTime> blend_deadline_;
    std::map<std::string, float, std::less<>> blend_shapes_;
};

// A sender address that may be heard: 127.0.0.0/8 or ::1.
bool is_loopback_sender(const sockaddr_storage& from);
// The pose the hit pushes the base pose to.
Pose pushed_pose(const Pose& base, double k, double tilt);

}  // namespace korvanel::throwing_sticker::vmc
