/*
 * The project's own declarations of the DeckLink SDK interfaces that the
 * service uses, written for the SDK's Linux ABI (version 15.3 names and
 * signatures).  Only what the service and the simulated card need is
 * declared: each interface lists just the methods the service calls, in
 * the order given here, which is also the vtable order that the simulated
 * card implements.
 *
 * Do not include this header directly; include "capture/decklink.h", which
 * picks either these declarations or the vendor's DeckLinkAPI.h.
 *
 * Ownership follows COM rules: every object returned through an out
 * pointer carries one reference that the receiver must Release exactly
 * once; texts returned through `const char**` are heap blocks that the
 * receiver frees with free().
 */
#ifndef TARNWICK_CAPTURE_DECKLINK_SDK_H
#define TARNWICK_CAPTURE_DECKLINK_SDK_H

#include <cstdint>

typedef int HRESULT;
typedef unsigned long ULONG;
typedef void *LPVOID;

/* An interface identifier: 16 bytes in the order the identifier reads. */
typedef struct {
	unsigned char byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7,
		byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
} CFUUIDBytes;
typedef CFUUIDBytes REFIID;

#define S_OK ((HRESULT)0x00000000L)
#define S_FALSE ((HRESULT)0x00000001L)
#define E_NOINTERFACE ((HRESULT)0x80000004L)
#define E_FAIL ((HRESULT)0x80000008L)

typedef uint32_t BMDDisplayMode;
typedef uint32_t BMDPixelFormat;
typedef uint32_t BMDVideoInputFlags;
typedef uint32_t BMDAudioSampleRate;
typedef uint32_t BMDAudioSampleType;
typedef uint32_t BMDFieldDominance;
typedef uint32_t BMDFrameFlags;
typedef uint32_t BMDAncillaryPacketFormat;
typedef uint32_t BMDDeckLinkAttributeID;
typedef uint32_t BMDVideoInputFormatChangedEvents;
typedef uint32_t BMDDetectedVideoInputFormatFlags;
typedef int64_t BMDTimeValue;
typedef int64_t BMDTimeScale;

enum : uint32_t {
	bmdFormat10BitYUV = 0x76323130, /* 'v210' */
};
enum : uint32_t {
	BMDDeckLinkSupportsInputFormatDetection = 0x696E6664, /* 'infd' */
};
enum : uint32_t {
	bmdVideoInputFlagDefault = 0,
	bmdVideoInputEnableFormatDetection = 1u << 0,
};
enum : uint32_t {
	bmdUnknownFieldDominance = 0,
	bmdLowerFieldFirst = 0x6C6F7772,           /* 'lowr' */
	bmdUpperFieldFirst = 0x75707072,           /* 'uppr' */
	bmdProgressiveFrame = 0x70726F67,          /* 'prog' */
	bmdProgressiveSegmentedFrame = 0x70736620, /* 'psf ' */
};
enum : uint32_t {
	bmdAncillaryPacketFormatUInt8 = 0x75693038, /* 'ui08' */
};
enum : uint32_t {
	bmdAudioSampleRate48kHz = 48000,
};
enum : uint32_t {
	bmdAudioSampleType16bitInteger = 16,
	bmdAudioSampleType32bitInteger = 32,
};
enum : uint32_t {
	bmdVideoInputDisplayModeChanged = 1u << 0,
	bmdVideoInputFieldDominanceChanged = 1u << 1,
	bmdVideoInputColorspaceChanged = 1u << 2,
};
enum : uint32_t {
	bmdFrameFlagDefault = 0,
	bmdFrameHasNoInputSource = 1u << 31,
};

/* 4095DB82-E294-4B8C-AAA8-3B9E80C49336 */
static const REFIID IID_IDeckLinkInput = {0x40, 0x95, 0xDB, 0x82, 0xE2, 0x94, 0x4B, 0x8C,
					  0xAA, 0xA8, 0x3B, 0x9E, 0x80, 0xC4, 0x93, 0x36};
/* 5F558200-4028-49BC-BEAC-DB3FA4A96E46 */
static const REFIID IID_IDeckLinkStatus = {0x5F, 0x55, 0x82, 0x00, 0x40, 0x28, 0x49, 0xBC,
					   0xBE, 0xAC, 0xDB, 0x3F, 0xA4, 0xA9, 0x6E, 0x46};
/* 17D4BF8E-4911-473A-80A0-731CF6FF345B */
static const REFIID IID_IDeckLinkProfileAttributes = {0x17, 0xD4, 0xBF, 0x8E, 0x49, 0x11,
						      0x47, 0x3A, 0x80, 0xA0, 0x73, 0x1C,
						      0xF6, 0xFF, 0x34, 0x5B};
/* 8A72D630-8070-4D05-8A93-E60C40EE088A */
static const REFIID IID_IDeckLinkVideoFrameAncillaryPackets = {
	0x8A, 0x72, 0xD6, 0x30, 0x80, 0x70, 0x4D, 0x05,
	0x8A, 0x93, 0xE6, 0x0C, 0x40, 0xEE, 0x08, 0x8A};

class IUnknown {
public:
	virtual HRESULT QueryInterface(REFIID iid, LPVOID *ppv) = 0;
	virtual ULONG AddRef(void) = 0;
	virtual ULONG Release(void) = 0;
};

class IDeckLinkDisplayMode;
class IDeckLinkDisplayModeIterator;
class IDeckLinkInputCallback;
class IDeckLinkAncillaryPacket;
class IDeckLinkAncillaryPacketIterator;

class IDeckLinkDisplayMode : public IUnknown {
public:
	virtual HRESULT GetName(const char **name) = 0;
	virtual BMDDisplayMode GetDisplayMode(void) = 0;
	virtual long GetWidth(void) = 0;
	virtual long GetHeight(void) = 0;
	virtual HRESULT GetFrameRate(BMDTimeValue *frameDuration, BMDTimeScale *timeScale) = 0;
	virtual BMDFieldDominance GetFieldDominance(void) = 0;

protected:
	virtual ~IDeckLinkDisplayMode() {}
};

class IDeckLinkDisplayModeIterator : public IUnknown {
public:
	virtual HRESULT Next(IDeckLinkDisplayMode **deckLinkDisplayMode) = 0;

protected:
	virtual ~IDeckLinkDisplayModeIterator() {}
};

class IDeckLinkAncillaryPacket : public IUnknown {
public:
	virtual HRESULT GetBytes(BMDAncillaryPacketFormat format, const void **data,
				 uint32_t *size) = 0;
	virtual uint8_t GetDID(void) = 0;
	virtual uint8_t GetSDID(void) = 0;
	virtual uint32_t GetLineNumber(void) = 0;

protected:
	virtual ~IDeckLinkAncillaryPacket() {}
};

class IDeckLinkAncillaryPacketIterator : public IUnknown {
public:
	virtual HRESULT Next(IDeckLinkAncillaryPacket **packet) = 0;

protected:
	virtual ~IDeckLinkAncillaryPacketIterator() {}
};

class IDeckLinkVideoFrameAncillaryPackets : public IUnknown {
public:
	virtual HRESULT GetPacketIterator(IDeckLinkAncillaryPacketIterator **iterator) = 0;

protected:
	virtual ~IDeckLinkVideoFrameAncillaryPackets() {}
};

class IDeckLinkVideoFrame : public IUnknown {
public:
	virtual BMDFrameFlags GetFlags(void) = 0;

protected:
	virtual ~IDeckLinkVideoFrame() {}
};

class IDeckLinkVideoInputFrame : public IDeckLinkVideoFrame {
protected:
	virtual ~IDeckLinkVideoInputFrame() {}
};

class IDeckLinkAudioInputPacket : public IUnknown {
protected:
	virtual ~IDeckLinkAudioInputPacket() {}
};

class IDeckLinkInputCallback : public IUnknown {
public:
	virtual HRESULT VideoInputFormatChanged(BMDVideoInputFormatChangedEvents notificationEvents,
						IDeckLinkDisplayMode *newDisplayMode,
						BMDDetectedVideoInputFormatFlags detectedSignalFlags) = 0;
	virtual HRESULT VideoInputFrameArrived(IDeckLinkVideoInputFrame *videoFrame,
					       IDeckLinkAudioInputPacket *audioPacket) = 0;

protected:
	virtual ~IDeckLinkInputCallback() {}
};

class IDeckLinkInput : public IUnknown {
public:
	virtual HRESULT GetDisplayModeIterator(IDeckLinkDisplayModeIterator **iterator) = 0;
	virtual HRESULT EnableVideoInput(BMDDisplayMode displayMode, BMDPixelFormat pixelFormat,
					 BMDVideoInputFlags flags) = 0;
	virtual HRESULT DisableVideoInput(void) = 0;
	virtual HRESULT EnableAudioInput(BMDAudioSampleRate sampleRate,
					 BMDAudioSampleType sampleType, uint32_t channelCount) = 0;
	virtual HRESULT DisableAudioInput(void) = 0;
	virtual HRESULT StartStreams(void) = 0;
	virtual HRESULT StopStreams(void) = 0;
	virtual HRESULT SetCallback(IDeckLinkInputCallback *theCallback) = 0;

protected:
	virtual ~IDeckLinkInput() {}
};

/* Queried only: the service holds it for the run and never calls it. */
class IDeckLinkStatus : public IUnknown {
protected:
	virtual ~IDeckLinkStatus() {}
};

class IDeckLinkProfileAttributes : public IUnknown {
public:
	virtual HRESULT GetFlag(BMDDeckLinkAttributeID cfgID, bool *value) = 0;

protected:
	virtual ~IDeckLinkProfileAttributes() {}
};

class IDeckLink : public IUnknown {
public:
	virtual HRESULT GetDisplayName(const char **displayName) = 0;

protected:
	virtual ~IDeckLink() {}
};

class IDeckLinkIterator : public IUnknown {
public:
	virtual HRESULT Next(IDeckLink **deckLinkInstance) = 0;

protected:
	virtual ~IDeckLinkIterator() {}
};

extern "C" {
IDeckLinkIterator *CreateDeckLinkIteratorInstance(void);
}

#endif
