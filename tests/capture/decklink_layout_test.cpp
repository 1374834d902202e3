/*
 * The virtual-table layout of the SDK interfaces, as the driver's 15.3
 * library lays them out.  A call goes to a slot number, so every method
 * the service calls (and every method of the callback it implements) must
 * sit in the driver's slot.  Under the Itanium C++ ABI a pointer to a
 * virtual member function holds 1 + the byte offset of its slot in the
 * table, which gives the slot the compiler calls through.
 *
 * Built against whichever declarations capture/decklink.h picks, so a
 * vendor build checks the vendor's header the same way.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "capture/decklink.h"

namespace {

/* The slot a pointer to a virtual member function names; -1 when it is not virtual. */
template <class F> long vtable_slot(F f)
{
	static_assert(sizeof(F) == 2 * sizeof(void *), "not an Itanium pointer to member function");
	ptrdiff_t value;
	std::memcpy(&value, &f, sizeof value);
	if ((value & 1) == 0)
		return -1;
	return static_cast<long>((value - 1) / static_cast<ptrdiff_t>(sizeof(void *)));
}

struct slot_case {
	const char *interface;
	const char *method;
	long slot;   /* the driver's */
	long actual; /* the declarations' */
};

#define SLOT(iface, method, slot) {#iface, #method, slot, vtable_slot(&iface::method)}

TEST(DeckLinkLayout, MethodsTheServiceCallsSitInTheDriversSlots)
{
	const slot_case cases[] = {
		SLOT(IDeckLinkIterator, QueryInterface, 0),
		SLOT(IDeckLinkIterator, AddRef, 1),
		SLOT(IDeckLinkIterator, Release, 2),
		SLOT(IDeckLinkIterator, Next, 3),
		SLOT(IDeckLink, QueryInterface, 0),
		SLOT(IDeckLink, Release, 2),
		SLOT(IDeckLink, GetDisplayName, 4),
		SLOT(IDeckLinkInput, Release, 2),
		SLOT(IDeckLinkInput, GetDisplayModeIterator, 5),
		SLOT(IDeckLinkInput, EnableVideoInput, 7),
		SLOT(IDeckLinkInput, DisableVideoInput, 9),
		SLOT(IDeckLinkInput, EnableAudioInput, 11),
		SLOT(IDeckLinkInput, DisableAudioInput, 12),
		SLOT(IDeckLinkInput, StartStreams, 14),
		SLOT(IDeckLinkInput, StopStreams, 15),
		SLOT(IDeckLinkInput, SetCallback, 18),
		SLOT(IDeckLinkStatus, Release, 2),
		SLOT(IDeckLinkProfileAttributes, Release, 2),
		SLOT(IDeckLinkProfileAttributes, GetFlag, 3),
		SLOT(IDeckLinkDisplayModeIterator, Release, 2),
		SLOT(IDeckLinkDisplayModeIterator, Next, 3),
		SLOT(IDeckLinkDisplayMode, AddRef, 1),
		SLOT(IDeckLinkDisplayMode, Release, 2),
		SLOT(IDeckLinkDisplayMode, GetName, 3),
		SLOT(IDeckLinkDisplayMode, GetDisplayMode, 4),
		SLOT(IDeckLinkDisplayMode, GetWidth, 5),
		SLOT(IDeckLinkDisplayMode, GetHeight, 6),
		SLOT(IDeckLinkDisplayMode, GetFrameRate, 7),
		SLOT(IDeckLinkDisplayMode, GetFieldDominance, 8),
		SLOT(IDeckLinkVideoInputFrame, QueryInterface, 0),
		SLOT(IDeckLinkVideoInputFrame, AddRef, 1),
		SLOT(IDeckLinkVideoInputFrame, Release, 2),
		SLOT(IDeckLinkVideoInputFrame, GetFlags, 7),
		SLOT(IDeckLinkVideoInputFrame, GetTimecode, 8),
		SLOT(IDeckLinkVideoInputFrame, GetStreamTime, 12),
		SLOT(IDeckLinkVideoInputFrame, GetHardwareReferenceTimestamp, 13),
		SLOT(IDeckLinkTimecode, QueryInterface, 0),
		SLOT(IDeckLinkTimecode, AddRef, 1),
		SLOT(IDeckLinkTimecode, Release, 2),
		SLOT(IDeckLinkTimecode, GetBCD, 3),
		SLOT(IDeckLinkTimecode, GetComponents, 4),
		SLOT(IDeckLinkTimecode, GetString, 5),
		SLOT(IDeckLinkTimecode, GetFlags, 6),
		SLOT(IDeckLinkTimecode, GetTimecodeUserBits, 7),
		SLOT(IDeckLinkAudioInputPacket, AddRef, 1),
		SLOT(IDeckLinkAudioInputPacket, Release, 2),
		SLOT(IDeckLinkVideoFrameAncillaryPackets, Release, 2),
		SLOT(IDeckLinkVideoFrameAncillaryPackets, GetPacketIterator, 3),
		SLOT(IDeckLinkAncillaryPacketIterator, Release, 2),
		SLOT(IDeckLinkAncillaryPacketIterator, Next, 3),
		SLOT(IDeckLinkAncillaryPacket, Release, 2),
		SLOT(IDeckLinkAncillaryPacket, GetBytes, 3),
		SLOT(IDeckLinkAncillaryPacket, GetDID, 4),
		SLOT(IDeckLinkAncillaryPacket, GetSDID, 5),
		SLOT(IDeckLinkAncillaryPacket, GetLineNumber, 6),
		/* Implemented by the service; the driver calls these. */
		SLOT(IDeckLinkInputCallback, QueryInterface, 0),
		SLOT(IDeckLinkInputCallback, AddRef, 1),
		SLOT(IDeckLinkInputCallback, Release, 2),
		SLOT(IDeckLinkInputCallback, VideoInputFormatChanged, 3),
		SLOT(IDeckLinkInputCallback, VideoInputFrameArrived, 4),
	};
	for (const slot_case &c : cases)
		EXPECT_EQ(c.slot, c.actual) << c.interface << "::" << c.method
					    << " is not in the driver's slot";
}

/* An identifier's bytes written as the identifier reads, e.g. 4095DB82-E294-.... */
std::string iid_text(const REFIID &iid)
{
	const unsigned char *b = reinterpret_cast<const unsigned char *>(&iid);
	std::string out;
	for (size_t i = 0; i < sizeof(REFIID); i++) {
		char hx[3];
		std::snprintf(hx, sizeof hx, "%02X", b[i]);
		if (i == 4 || i == 6 || i == 8 || i == 10)
			out += '-';
		out += hx;
	}
	return out;
}

TEST(DeckLinkLayout, InterfaceIdsAreTheDrivers)
{
	static_assert(sizeof(REFIID) == 16);
	const struct {
		const char *name;
		const REFIID &iid;
		const char *text;
	} cases[] = {
		{"IID_IDeckLinkInput", IID_IDeckLinkInput, "4095DB82-E294-4B8C-AAA8-3B9E80C49336"},
		{"IID_IDeckLinkStatus", IID_IDeckLinkStatus, "5F558200-4028-49BC-BEAC-DB3FA4A96E46"},
		{"IID_IDeckLinkProfileAttributes", IID_IDeckLinkProfileAttributes,
		 "17D4BF8E-4911-473A-80A0-731CF6FF345B"},
		{"IID_IDeckLinkVideoFrameAncillaryPackets", IID_IDeckLinkVideoFrameAncillaryPackets,
		 "8A72D630-8070-4D05-8A93-E60C40EE088A"},
		{"IID_IDeckLinkTimecode", IID_IDeckLinkTimecode, "BC6CFBD3-8317-4325-AC1C-1216391E9340"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.text, iid_text(c.iid)) << c.name;
}

/* The timecode formats a frame is asked for, and the flags its timecode answers with. */
TEST(DeckLinkLayout, TimecodeFormatsAndFlagsAreTheDrivers)
{
	const struct {
		const char *name;
		uint32_t actual;
		uint32_t driver;
	} cases[] = {
		{"bmdTimecodeRP188VITC1", bmdTimecodeRP188VITC1, 0x72707631},
		{"bmdTimecodeRP188VITC2", bmdTimecodeRP188VITC2, 0x72703132},
		{"bmdTimecodeRP188LTC", bmdTimecodeRP188LTC, 0x72706C74},
		{"bmdTimecodeRP188HighFrameRate", bmdTimecodeRP188HighFrameRate, 0x72706872},
		{"bmdTimecodeRP188Any", bmdTimecodeRP188Any, 0x72703138},
		{"bmdTimecodeVITC", bmdTimecodeVITC, 0x76697463},
		{"bmdTimecodeVITCField2", bmdTimecodeVITCField2, 0x76697432},
		{"bmdTimecodeSerial", bmdTimecodeSerial, 0x73657269},
		{"bmdTimecodeFlagDefault", bmdTimecodeFlagDefault, 0},
		{"bmdTimecodeIsDropFrame", bmdTimecodeIsDropFrame, 1u << 0},
		{"bmdTimecodeFieldMark", bmdTimecodeFieldMark, 1u << 1},
		{"bmdTimecodeColorFrame", bmdTimecodeColorFrame, 1u << 2},
		{"bmdTimecodeEmbedRecordingTrigger", bmdTimecodeEmbedRecordingTrigger, 1u << 3},
		{"bmdTimecodeRecordingTriggered", bmdTimecodeRecordingTriggered, 1u << 4},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.driver, c.actual) << c.name;
	static_assert(sizeof(BMDTimecodeFormat) == 4 && sizeof(BMDTimecodeFlags) == 4 &&
		      sizeof(BMDTimecodeBCD) == 4 && sizeof(BMDTimecodeUserBits) == 4);
	static_assert(sizeof(BMDTimeValue) == 8 && sizeof(BMDTimeScale) == 8);
}

TEST(DeckLinkLayout, ResultCodesAreTheDrivers)
{
	EXPECT_EQ(0, S_OK);
	EXPECT_EQ(1, S_FALSE);
	EXPECT_EQ(static_cast<HRESULT>(0x80000004u), E_NOINTERFACE);
	EXPECT_EQ(static_cast<HRESULT>(0x80000008u), E_FAIL);
	EXPECT_EQ(4u, sizeof(HRESULT));
	EXPECT_EQ(8u, sizeof(ULONG));
}

} // namespace
