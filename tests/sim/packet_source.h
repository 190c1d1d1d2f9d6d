#pragma once
// The captured stream inside the simulated service: a thread that delivers the scripted packets
// in real time into a queue and signals the packet event for each, and the calls through which
// the capture client hands them out whole, one at a time, on the loop's thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio.h"
#include "simulation_script.h"

namespace sonwick::sim {

class PacketSource {
public:
    PacketSource(std::vector<ScriptedPacket> packets, bool repeat);
    ~PacketSource();
    PacketSource(const PacketSource&) = delete;
    PacketSource& operator=(const PacketSource&) = delete;

    void setEvent(HANDLE event);
    // Starts the delivery; the first packet is due its delay after this call.
    void start();
    // Ends the delivery and waits for it: no packet arrives and the event is not touched after.
    void stop();

    UINT32 nextPacketFrames();
    HRESULT takePacket(BYTE** data, UINT32* frames, DWORD* flags);
    HRESULT givePacketBack(UINT32 frames);

private:
    struct Packet {
        std::vector<std::uint32_t> samples;
        UINT32 frames = 0;
        bool silent = false;
    };

    void deliver();
    // False when the queue is full: like a real service the simulation then drops the packet.
    bool enqueue(const ScriptedPacket& scripted);

    const std::vector<ScriptedPacket> packets_;
    const bool repeat_;
    std::mutex mutex_;
    std::condition_variable stopping_;
    std::deque<Packet> ready_;
    UINT32 readyFrames_ = 0;
    bool handedOut_ = false;
    bool stop_ = false;
    HANDLE event_ = nullptr;
    std::uint64_t nextSample_ = 0;
    std::thread delivery_;
};

} // namespace sonwick::sim
