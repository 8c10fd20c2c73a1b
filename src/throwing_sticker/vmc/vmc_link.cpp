/*
 * Listens to an avatar program over UDP and, when a hit lands, plays a push and an expression back
 * to it. Incoming datagrams pass the sender check and the parser before they update the last root
 * pose and the known blend shapes. A hit freezes that pose as the base, and each tick sends a
 * pushed copy of it until the push ends, then the base itself. The expression is held separately
 * by a deadline. If the incoming stream goes quiet, both are released at once.
 */
#include "throwing_sticker/vmc/vmc_link.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvanel::throwing_sticker::vmc {

namespace {

constexpr auto kStreamingWindow = std::chrono::seconds(2);

bool control_free(std::string_view name) {
    // Code points below 32 and from 127 to 159 (U+0080-U+009F are C2 80-9F).
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 32 || c == 127) return false;
        if (c == 0xc2 && i + 1 < name.size()) {
            const auto d = static_cast<unsigned char>(name[i + 1]);
            if (d >= 0x80 && d <= 0x9f) return false;
        }
    }
    return true;
}

}  // namespace

// An IPv4 loopback address mapped into IPv6 does not count, as the IPv6 test accepts ::1 alone.
bool is_loopback_sender(const sockaddr_storage& from) {
    if (from.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(from);
        return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
    }
    if (from.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
        return IN6_IS_ADDR_LOOPBACK(&a.sin6_addr);
    }
    return false;
}

Result<VmcLink> VmcLink::open(std::uint16_t receive_port, std::uint16_t send_port, SteadyTime now) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Takes errno as an argument so that it is read before close can change it. Until the link
    // takes over the descriptor, each failure path closes it here.
    auto busy = [&](int saved) {
        if (fd >= 0) ::close(fd);
        return Error("vmc_port_busy", "vmc_port_busy").with_cause(Error("system_error", std::strerror(saved)));
    };
    if (fd < 0) return busy(errno);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(receive_port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return busy(errno);
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return busy(errno);
    VmcLink link;
    link.fd_ = fd;
    link.opened_ = now;
    link.target_.sin_family = AF_INET;
    link.target_.sin_port = htons(send_port);
    link.target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return link;
}

// Relies on fd_ starting at -1, so the assignment finds no socket of its own to close.
VmcLink::VmcLink(VmcLink&& o) noexcept { *this = std::move(o); }

VmcLink& VmcLink::operator=(VmcLink&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        // Leaves -1 in the source, so that only one of the two destructors closes the socket.
        fd_ = std::exchange(o.fd_, -1);
        target_ = o.target_;
        opened_ = o.opened_;
        received_ = o.received_;
        received_at_ = o.received_at_;
        base_ = o.base_;
        blend_ = std::move(o.blend_);
        blend_deadline_ = o.blend_deadline_;
        blend_shapes_ = std::move(o.blend_shapes_);
    }
    return *this;
}

VmcLink::~VmcLink() {
    if (fd_ >= 0) ::close(fd_);
}

void VmcLink::receive(SteadyTime now) {
    std::string buffer(kMaxPacket, '\0');
    // The cap keeps a flood of datagrams from holding up the caller. Datagrams that are skipped
    // count towards it too.
    for (std::size_t i = 0; i < kDatagramsPerPass; ++i) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        // An empty queue on the non-blocking socket also arrives here as an error and ends the
        // pass.
        if (n < 0) break;
        // Another machine has no say over the avatar, whatever it sends.
        if (!is_loopback_sender(from)) continue;
        std::vector<OscMessage> messages;
        if (!parse_packet(std::string_view(buffer.data(), static_cast<std::size_t>(n)), 0, messages)) continue;
        for (const auto& m : messages) apply(m, now);
    }
}

void VmcLink::apply(const OscMessage& m, SteadyTime now) {
    if (m.address == "/VMC/Ext/Blend/Val") {
        if (m.arguments.size() != 2) return;
        const auto* name = std::get_if<std::string>(&m.arguments[0]);
        const auto* value = std::get_if<float>(&m.arguments[1]);
        if (!name || !value || name->size() > 128 || !control_free(*name) || *value < 0 || *value > 1) return;
        // Once the table is full, new names are ignored but known ones still get their values.
        if (blend_shapes_.size() < kMaxBlendShapes || blend_shapes_.contains(*name)) blend_shapes_[*name] = *value;
        return;
    }
    if (m.address == "/VMC/Ext/Root/Pos") {
        // Exactly seven floats after "root".
        if (m.arguments.size() != 8) return;
        const auto* root = std::get_if<std::string>(&m.arguments[0]);
        if (!root || *root != "root") return;
        // Filled locally and stored only when every check has passed. A refused pose leaves the
        // last good one and its arrival time alone, so a run of bad poses lets streaming lapse.
        Pose pose{};
        for (std::size_t k = 0; k < 7; ++k) {
            const auto* f = std::get_if<float>(&m.arguments[k + 1]);
            if (!f) return;
            pose[k] = *f;
        }
        for (std::size_t k = 0; k < 3; ++k) {
            if (std::abs(pose[k]) > 100) return;
        }
        // The squared length of the quaternion, which is 1 for a true rotation. The limits allow
        // lengths from about 0.95 to 1.05.
        const double q = double(pose[3]) * pose[3] + double(pose[4]) * pose[4] + double(pose[5]) * pose[5] +
                         double(pose[6]) * pose[6];
        if (q < 0.9 || q > 1.1) return;
        received_ = pose;
        received_at_ = now;
    }
}

bool VmcLink::streaming(SteadyTime now) const { return received_ && received_at_ && now - *received_at_ < kStreamingWindow; }

std::vector<std::string> VmcLink::blend_shape_names() const {
    std::vector<std::string> out;
    for (const auto& [name, value] : blend_shapes_) out.push_back(name);
    return out;
}

void VmcLink::send(const std::string& datagram) {
    // A lost datagram is sent again on the next step; errors change nothing.
    (void)::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&target_),
                   sizeof target_);
}

void VmcLink::send_available(SteadyTime now) {
    send(encode_osc_message("/VMC/Ext/OK", {std::int32_t{1}}));
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now - opened_);
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
    const float t = static_cast<float>(static_cast<double>(whole.count()) + (since - whole).count() / 1e9);
    send(encode_osc_message("/VMC/Ext/T", {t}));
}

void VmcLink::send_blend(std::string_view name, float value, SteadyTime now) {
    send_available(now);
    send(encode_osc_message("/VMC/Ext/Blend/Val", {std::string(name), value}));
    // In the VMC protocol a value takes effect only with the Apply message that follows it.
    send(encode_osc_message("/VMC/Ext/Blend/Apply", {}));
}

void VmcLink::send_root_pose(const Pose& p, SteadyTime now) {
    send_available(now);
    send(encode_osc_message("/VMC/Ext/Root/Pos", {std::string("root"), p[0], p[1], p[2], p[3], p[4], p[5], p[6]}));
}

// Shifts the base and rolls it about the Z axis, with the roll multiplied on the left of the base
// rotation. With k = 1 and tilt = 1, x falls by 0.055, z falls by 0.015 and the roll is 6 degrees;
// the clamp stops the roll at 10.8 degrees. The sideways shift follows the sign of k, while z
// always moves the same way.
Pose pushed_pose(const Pose& base, double k, double tilt) {
    Pose out = base;
    out[0] = static_cast<float>(base[0] + k * -0.055);
    out[2] = static_cast<float>(base[2] + std::abs(k) * -0.015);
    const float theta = static_cast<float>(std::clamp(tilt, -1.8, 1.8) * 6 * M_PI / 180);
    const float s = std::sin(theta / 2), c = std::cos(theta / 2);
    const float qx = base[3], qy = base[4], qz = base[5], qw = base[6];
    out[3] = qx * c - qy * s;
    out[4] = qy * c + qx * s;
    out[5] = qz * c + qw * s;
    out[6] = qw * c - qz * s;
    return out;
}

void VmcLink::release_blend(SteadyTime now) {
    if (blend_) {
        send_blend(*blend_, 0.0f, now);
        blend_.reset();
    }
    blend_deadline_.reset();
}

void VmcLink::tick(bool hit, bool force, const ThrowingStickerSettings& settings, double offset_x, double tilt,
                   bool pending, SteadyTime now) {
    const bool live = streaming(now);
    if (hit && live) {
        // A further hit during a push keeps the first base, so the avatar returns to where it
        // stood before the first hit. `force` allows a push even with a recoil of 0.
        if ((settings.recoil > 0 || force) && !base_) base_ = received_;
        if (!settings.expression.empty() && blend_shapes_.contains(settings.expression)) {
            // A different expression is first set to 0 so that the two do not stay on together.
            // The same expression only has its deadline moved.
            if (blend_ != settings.expression) {
                release_blend(now);
                blend_ = settings.expression;
            }
            blend_deadline_ = now + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::duration<double>(settings.expression_seconds));
        }
    }
    if (!live) {
        rest(now);
        return;
    }
    if (base_) {
        if (pending) {
            // With tilt 1 and offset_x 0.5, k is 0.8, so x moves by -0.044.
            send_root_pose(pushed_pose(*base_, tilt * 0.3 + offset_x, tilt), now);
        } else {
            send_root_pose(*base_, now);
            base_.reset();
        }
    }
    // The expiry check comes before the send, so an expired expression gets its 0 and is not
    // raised again in the same tick.
    if (blend_deadline_ && now >= *blend_deadline_) release_blend(now);
    if (blend_) send_blend(*blend_, 1.0f, now);
}

// Can be called repeatedly: once the base and the blend are cleared, it sends nothing.
void VmcLink::rest(SteadyTime now) {
    if (base_) {
        send_root_pose(*base_, now);
        base_.reset();
    }
    release_blend(now);
}

}  // namespace korvanel::throwing_sticker::vmc
