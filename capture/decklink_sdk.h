/*
 * The project's own declarations of the DeckLink SDK interfaces, written
 * for the SDK's Linux binary interface, version 15.3.  A call goes to a
 * virtual-table slot, not to a name, so each interface that the service
 * uses, queries or implements declares exactly the driver's virtual
 * functions in the driver's order, the methods the service never calls
 * included; its protected virtual destructor comes after the methods, so
 * that its two table entries follow the last method (and, in a derived
 * interface, precede the derived interface's own methods).  The slot of
 * every method the service calls is pinned by tests/capture/
 * decklink_layout_test.cpp.  Types that only appear in slots the service
 * never calls are declared but not defined.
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
#define E_NOTIMPL ((HRESULT)0x80000001L)
#define E_INVALIDARG ((HRESULT)0x80000003L)
#define E_NOINTERFACE ((HRESULT)0x80000004L)
#define E_FAIL ((HRESULT)0x80000008L)

typedef uint32_t BMDDisplayMode;
typedef uint32_t BMDDisplayModeFlags;
typedef uint32_t BMDPixelFormat;
typedef uint32_t BMDVideoConnection;
typedef uint32_t BMDVideoInputFlags;
typedef uint32_t BMDVideoInputConversionMode;
typedef uint32_t BMDVideoOutputFlags;
typedef uint32_t BMDVideoOutputConversionMode;
typedef uint32_t BMDSupportedVideoModeFlags;
typedef uint32_t BMDAudioSampleRate;
typedef uint32_t BMDAudioSampleType;
typedef uint32_t BMDAudioOutputStreamType;
typedef uint32_t BMDFieldDominance;
typedef uint32_t BMDFrameFlags;
typedef uint32_t BMDTimecodeFormat;
typedef uint32_t BMDTimecodeFlags;
typedef uint32_t BMDTimecodeBCD;
typedef uint32_t BMDTimecodeUserBits;
typedef uint32_t BMDAncillaryPacketFormat;
typedef uint32_t BMDAncillaryDataSpace;
typedef uint32_t BMDDeckLinkAttributeID;
typedef uint32_t BMDDeckLinkStatusID;
typedef uint32_t BMDReferenceStatus;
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
	bmdAncillaryDataSpaceVANC = 0x76616E63, /* 'vanc' */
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
	bmdTimecodeRP188VITC1 = 0x72707631,         /* 'rpv1' */
	bmdTimecodeRP188VITC2 = 0x72703132,         /* 'rp12' */
	bmdTimecodeRP188LTC = 0x72706C74,           /* 'rplt' */
	bmdTimecodeRP188HighFrameRate = 0x72706872, /* 'rphr' */
	bmdTimecodeRP188Any = 0x72703138,           /* 'rp18' */
	bmdTimecodeVITC = 0x76697463,               /* 'vitc' */
	bmdTimecodeVITCField2 = 0x76697432,         /* 'vit2' */
	bmdTimecodeSerial = 0x73657269,             /* 'seri' */
};
enum : uint32_t {
	bmdTimecodeFlagDefault = 0,
	bmdTimecodeIsDropFrame = 1u << 0,
	bmdTimecodeFieldMark = 1u << 1,
	bmdTimecodeColorFrame = 1u << 2,
	bmdTimecodeEmbedRecordingTrigger = 1u << 3,
	bmdTimecodeRecordingTriggered = 1u << 4,
};
enum : uint32_t {
	bmdFrameFlagDefault = 0,
	bmdFrameHasNoInputSource = 1u << 31,
};

/* 50FB36CD-3063-4B73-BDBB-958087F2D8BA */
static const REFIID IID_IDeckLinkIterator = {0x50, 0xFB, 0x36, 0xCD, 0x30, 0x63, 0x4B, 0x73,
					     0xBD, 0xBB, 0x95, 0x80, 0x87, 0xF2, 0xD8, 0xBA};
/* C418FBDD-0587-48ED-8FE5-640F0A14AF91 */
static const REFIID IID_IDeckLink = {0xC4, 0x18, 0xFB, 0xDD, 0x05, 0x87, 0x48, 0xED,
				     0x8F, 0xE5, 0x64, 0x0F, 0x0A, 0x14, 0xAF, 0x91};
/* 4095DB82-E294-4B8C-AAA8-3B9E80C49336 */
static const REFIID IID_IDeckLinkInput = {0x40, 0x95, 0xDB, 0x82, 0xE2, 0x94, 0x4B, 0x8C,
					  0xAA, 0xA8, 0x3B, 0x9E, 0x80, 0xC4, 0x93, 0x36};
/* 3A94F075-C37D-4BA8-BCC0-1D778C8F881B */
static const REFIID IID_IDeckLinkInputCallback = {0x3A, 0x94, 0xF0, 0x75, 0xC3, 0x7D,
						  0x4B, 0xA8, 0xBC, 0xC0, 0x1D, 0x77,
						  0x8C, 0x8F, 0x88, 0x1B};
/* 1A8077F1-9FE2-4533-8147-2294305E253F */
static const REFIID IID_IDeckLinkOutput = {0x1A, 0x80, 0x77, 0xF1, 0x9F, 0xE2, 0x45, 0x33,
					   0x81, 0x47, 0x22, 0x94, 0x30, 0x5E, 0x25, 0x3F};
/* 5F558200-4028-49BC-BEAC-DB3FA4A96E46 */
static const REFIID IID_IDeckLinkStatus = {0x5F, 0x55, 0x82, 0x00, 0x40, 0x28, 0x49, 0xBC,
					   0xBE, 0xAC, 0xDB, 0x3F, 0xA4, 0xA9, 0x6E, 0x46};
/* 17D4BF8E-4911-473A-80A0-731CF6FF345B */
static const REFIID IID_IDeckLinkProfileAttributes = {0x17, 0xD4, 0xBF, 0x8E, 0x49, 0x11,
						      0x47, 0x3A, 0x80, 0xA0, 0x73, 0x1C,
						      0xF6, 0xFF, 0x34, 0x5B};
/* 9C88499F-F601-4021-B80B-032E4EB41C35 */
static const REFIID IID_IDeckLinkDisplayModeIterator = {0x9C, 0x88, 0x49, 0x9F, 0xF6, 0x01,
							0x40, 0x21, 0xB8, 0x0B, 0x03, 0x2E,
							0x4E, 0xB4, 0x1C, 0x35};
/* 3EB2C1AB-0A3D-4523-A3AD-F40D7FB14E78 */
static const REFIID IID_IDeckLinkDisplayMode = {0x3E, 0xB2, 0xC1, 0xAB, 0x0A, 0x3D, 0x45, 0x23,
						0xA3, 0xAD, 0xF4, 0x0D, 0x7F, 0xB1, 0x4E, 0x78};
/* 6502091C-615F-4F51-BAF6-45C4256DD5B0 */
static const REFIID IID_IDeckLinkVideoFrame = {0x65, 0x02, 0x09, 0x1C, 0x61, 0x5F, 0x4F, 0x51,
					       0xBA, 0xF6, 0x45, 0xC4, 0x25, 0x6D, 0xD5, 0xB0};
/* C9ADD3D2-BE52-488D-AB2D-7FDEF7AF0C95 */
static const REFIID IID_IDeckLinkVideoInputFrame = {0xC9, 0xAD, 0xD3, 0xD2, 0xBE, 0x52,
						    0x48, 0x8D, 0xAB, 0x2D, 0x7F, 0xDE,
						    0xF7, 0xAF, 0x0C, 0x95};
/* E43D5870-2894-11DE-8C30-0800200C9A66 */
static const REFIID IID_IDeckLinkAudioInputPacket = {0xE4, 0x3D, 0x58, 0x70, 0x28, 0x94,
						     0x11, 0xDE, 0x8C, 0x30, 0x08, 0x00,
						     0x20, 0x0C, 0x9A, 0x66};
/* 8A72D630-8070-4D05-8A93-E60C40EE088A */
static const REFIID IID_IDeckLinkVideoFrameAncillaryPackets = {
	0x8A, 0x72, 0xD6, 0x30, 0x80, 0x70, 0x4D, 0x05,
	0x8A, 0x93, 0xE6, 0x0C, 0x40, 0xEE, 0x08, 0x8A};
/* 10F1AA88-54BE-42F7-B9F8-EC2F5F099551 */
static const REFIID IID_IDeckLinkAncillaryPacketIterator = {0x10, 0xF1, 0xAA, 0x88, 0x54, 0xBE,
							    0x42, 0xF7, 0xB9, 0xF8, 0xEC, 0x2F,
							    0x5F, 0x09, 0x95, 0x51};
/* F5C0D498-5CD3-4C77-9773-8EFA20BB334B */
static const REFIID IID_IDeckLinkAncillaryPacket = {0xF5, 0xC0, 0xD4, 0x98, 0x5C, 0xD3,
						    0x4C, 0x77, 0x97, 0x73, 0x8E, 0xFA,
						    0x20, 0xBB, 0x33, 0x4B};
/* BC6CFBD3-8317-4325-AC1C-1216391E9340 */
static const REFIID IID_IDeckLinkTimecode = {0xBC, 0x6C, 0xFB, 0xD3, 0x83, 0x17, 0x43, 0x25,
					     0xAC, 0x1C, 0x12, 0x16, 0x39, 0x1E, 0x93, 0x40};

class IUnknown {
public:
	virtual HRESULT QueryInterface(REFIID iid, LPVOID *ppv) = 0;
	virtual ULONG AddRef(void) = 0;
	virtual ULONG Release(void) = 0;
};

class IDeckLink;
class IDeckLinkDisplayMode;
class IDeckLinkDisplayModeIterator;
class IDeckLinkInputCallback;
class IDeckLinkVideoFrame;
class IDeckLinkVideoInputFrame;
class IDeckLinkAudioInputPacket;
class IDeckLinkAncillaryPacket;
class IDeckLinkAncillaryPacketIterator;
class IDeckLinkTimecode;

/* Only in slots the service never calls. */
class IDeckLinkVideoFrameAncillary;
class IDeckLinkScreenPreviewCallback;
class IDeckLinkVideoBufferAllocatorProvider;
class IDeckLinkVideoBuffer;
class IDeckLinkMutableVideoFrame;
class IDeckLinkVideoOutputCallback;
class IDeckLinkAudioOutputCallback;

class IDeckLinkIterator : public IUnknown {
public:
	virtual HRESULT Next(IDeckLink **deckLinkInstance) = 0;

protected:
	virtual ~IDeckLinkIterator() {}
};

class IDeckLink : public IUnknown {
public:
	virtual HRESULT GetModelName(const char **modelName) = 0;
	virtual HRESULT GetDisplayName(const char **displayName) = 0;

protected:
	virtual ~IDeckLink() {}
};

class IDeckLinkInput : public IUnknown {
public:
	virtual HRESULT DoesSupportVideoMode(BMDVideoConnection connection,
					     BMDDisplayMode requestedMode,
					     BMDPixelFormat requestedPixelFormat,
					     BMDVideoInputConversionMode conversionMode,
					     BMDSupportedVideoModeFlags flags,
					     BMDDisplayMode *actualMode, bool *supported) = 0;
	virtual HRESULT GetDisplayMode(BMDDisplayMode displayMode,
				       IDeckLinkDisplayMode **resultDisplayMode) = 0;
	virtual HRESULT GetDisplayModeIterator(IDeckLinkDisplayModeIterator **iterator) = 0;
	virtual HRESULT SetScreenPreviewCallback(IDeckLinkScreenPreviewCallback *previewCallback) = 0;
	virtual HRESULT EnableVideoInput(BMDDisplayMode displayMode, BMDPixelFormat pixelFormat,
					 BMDVideoInputFlags flags) = 0;
	virtual HRESULT EnableVideoInputWithAllocatorProvider(
		BMDDisplayMode displayMode, BMDPixelFormat pixelFormat, BMDVideoInputFlags flags,
		IDeckLinkVideoBufferAllocatorProvider *allocatorProvider) = 0;
	virtual HRESULT DisableVideoInput(void) = 0;
	virtual HRESULT GetAvailableVideoFrameCount(uint32_t *availableFrameCount) = 0;
	virtual HRESULT EnableAudioInput(BMDAudioSampleRate sampleRate,
					 BMDAudioSampleType sampleType, uint32_t channelCount) = 0;
	virtual HRESULT DisableAudioInput(void) = 0;
	virtual HRESULT GetAvailableAudioSampleFrameCount(uint32_t *availableSampleFrameCount) = 0;
	virtual HRESULT StartStreams(void) = 0;
	virtual HRESULT StopStreams(void) = 0;
	virtual HRESULT PauseStreams(void) = 0;
	virtual HRESULT FlushStreams(void) = 0;
	virtual HRESULT SetCallback(IDeckLinkInputCallback *theCallback) = 0;
	virtual HRESULT GetHardwareReferenceClock(BMDTimeScale desiredTimeScale,
						  BMDTimeValue *hardwareTime,
						  BMDTimeValue *timeInFrame,
						  BMDTimeValue *ticksPerFrame) = 0;

protected:
	virtual ~IDeckLinkInput() {}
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

/* Not used by the service; declared for its interface id's sake, complete. */
class IDeckLinkOutput : public IUnknown {
public:
	virtual HRESULT DoesSupportVideoMode(BMDVideoConnection connection,
					     BMDDisplayMode requestedMode,
					     BMDPixelFormat requestedPixelFormat,
					     BMDVideoOutputConversionMode conversionMode,
					     BMDSupportedVideoModeFlags flags,
					     BMDDisplayMode *actualMode, bool *supported) = 0;
	virtual HRESULT GetDisplayMode(BMDDisplayMode displayMode,
				       IDeckLinkDisplayMode **resultDisplayMode) = 0;
	virtual HRESULT GetDisplayModeIterator(IDeckLinkDisplayModeIterator **iterator) = 0;
	virtual HRESULT SetScreenPreviewCallback(IDeckLinkScreenPreviewCallback *previewCallback) = 0;
	virtual HRESULT EnableVideoOutput(BMDDisplayMode displayMode, BMDVideoOutputFlags flags) = 0;
	virtual HRESULT DisableVideoOutput(void) = 0;
	virtual HRESULT CreateVideoFrame(int32_t width, int32_t height, int32_t rowBytes,
					 BMDPixelFormat pixelFormat, BMDFrameFlags flags,
					 IDeckLinkMutableVideoFrame **outFrame) = 0;
	virtual HRESULT CreateVideoFrameWithBuffer(int32_t width, int32_t height, int32_t rowBytes,
						   BMDPixelFormat pixelFormat, BMDFrameFlags flags,
						   IDeckLinkVideoBuffer *buffer,
						   IDeckLinkMutableVideoFrame **outFrame) = 0;
	virtual HRESULT RowBytesForPixelFormat(BMDPixelFormat pixelFormat, int32_t width,
					       int32_t *rowBytes) = 0;
	virtual HRESULT CreateAncillaryData(BMDPixelFormat pixelFormat,
					    IDeckLinkVideoFrameAncillary **outBuffer) = 0;
	virtual HRESULT DisplayVideoFrameSync(IDeckLinkVideoFrame *theFrame) = 0;
	virtual HRESULT ScheduleVideoFrame(IDeckLinkVideoFrame *theFrame, BMDTimeValue displayTime,
					   BMDTimeValue displayDuration, BMDTimeScale timeScale) = 0;
	virtual HRESULT SetScheduledFrameCompletionCallback(IDeckLinkVideoOutputCallback *theCallback) = 0;
	virtual HRESULT GetBufferedVideoFrameCount(uint32_t *bufferedFrameCount) = 0;
	virtual HRESULT EnableAudioOutput(BMDAudioSampleRate sampleRate,
					  BMDAudioSampleType sampleType, uint32_t channelCount,
					  BMDAudioOutputStreamType streamType) = 0;
	virtual HRESULT DisableAudioOutput(void) = 0;
	virtual HRESULT WriteAudioSamplesSync(void *buffer, uint32_t sampleFrameCount,
					      uint32_t *sampleFramesWritten) = 0;
	virtual HRESULT BeginAudioPreroll(void) = 0;
	virtual HRESULT EndAudioPreroll(void) = 0;
	virtual HRESULT ScheduleAudioSamples(void *buffer, uint32_t sampleFrameCount,
					     BMDTimeValue streamTime, BMDTimeScale timeScale,
					     uint32_t *sampleFramesWritten) = 0;
	virtual HRESULT GetBufferedAudioSampleFrameCount(uint32_t *bufferedSampleFrameCount) = 0;
	virtual HRESULT FlushBufferedAudioSamples(void) = 0;
	virtual HRESULT SetAudioCallback(IDeckLinkAudioOutputCallback *theCallback) = 0;
	virtual HRESULT StartScheduledPlayback(BMDTimeValue playbackStartTime,
					       BMDTimeScale timeScale, double playbackSpeed) = 0;
	virtual HRESULT StopScheduledPlayback(BMDTimeValue stopPlaybackAtTime,
					      BMDTimeValue *actualStopTime,
					      BMDTimeScale timeScale) = 0;
	virtual HRESULT IsScheduledPlaybackRunning(bool *active) = 0;
	virtual HRESULT GetScheduledStreamTime(BMDTimeScale desiredTimeScale,
					       BMDTimeValue *streamTime, double *playbackSpeed) = 0;
	virtual HRESULT GetReferenceStatus(BMDReferenceStatus *referenceStatus) = 0;
	virtual HRESULT GetHardwareReferenceClock(BMDTimeScale desiredTimeScale,
						  BMDTimeValue *hardwareTime,
						  BMDTimeValue *timeInFrame,
						  BMDTimeValue *ticksPerFrame) = 0;
	virtual HRESULT GetFrameCompletionReferenceTimestamp(IDeckLinkVideoFrame *theFrame,
							     BMDTimeScale desiredTimeScale,
							     BMDTimeValue *frameCompletionTimestamp) = 0;

protected:
	virtual ~IDeckLinkOutput() {}
};

/* Queried only: the service holds it for the run and never calls it. */
class IDeckLinkStatus : public IUnknown {
public:
	virtual HRESULT GetFlag(BMDDeckLinkStatusID statusID, bool *value) = 0;
	virtual HRESULT GetInt(BMDDeckLinkStatusID statusID, int64_t *value) = 0;
	virtual HRESULT GetFloat(BMDDeckLinkStatusID statusID, double *value) = 0;
	virtual HRESULT GetString(BMDDeckLinkStatusID statusID, const char **value) = 0;
	virtual HRESULT GetBytes(BMDDeckLinkStatusID statusID, void *buffer,
				 uint32_t *bufferSize) = 0;

protected:
	virtual ~IDeckLinkStatus() {}
};

class IDeckLinkProfileAttributes : public IUnknown {
public:
	virtual HRESULT GetFlag(BMDDeckLinkAttributeID cfgID, bool *value) = 0;
	virtual HRESULT GetInt(BMDDeckLinkAttributeID cfgID, int64_t *value) = 0;
	virtual HRESULT GetFloat(BMDDeckLinkAttributeID cfgID, double *value) = 0;
	virtual HRESULT GetString(BMDDeckLinkAttributeID cfgID, const char **value) = 0;

protected:
	virtual ~IDeckLinkProfileAttributes() {}
};

class IDeckLinkDisplayModeIterator : public IUnknown {
public:
	virtual HRESULT Next(IDeckLinkDisplayMode **deckLinkDisplayMode) = 0;

protected:
	virtual ~IDeckLinkDisplayModeIterator() {}
};

class IDeckLinkDisplayMode : public IUnknown {
public:
	virtual HRESULT GetName(const char **name) = 0;
	virtual BMDDisplayMode GetDisplayMode(void) = 0;
	virtual long GetWidth(void) = 0;
	virtual long GetHeight(void) = 0;
	virtual HRESULT GetFrameRate(BMDTimeValue *frameDuration, BMDTimeScale *timeScale) = 0;
	virtual BMDFieldDominance GetFieldDominance(void) = 0;
	virtual BMDDisplayModeFlags GetFlags(void) = 0;

protected:
	virtual ~IDeckLinkDisplayMode() {}
};

class IDeckLinkVideoFrame : public IUnknown {
public:
	virtual long GetWidth(void) = 0;
	virtual long GetHeight(void) = 0;
	virtual long GetRowBytes(void) = 0;
	virtual BMDPixelFormat GetPixelFormat(void) = 0;
	virtual BMDFrameFlags GetFlags(void) = 0;
	virtual HRESULT GetTimecode(BMDTimecodeFormat format, IDeckLinkTimecode **timecode) = 0;
	virtual HRESULT GetAncillaryData(IDeckLinkVideoFrameAncillary **ancillary) = 0;

protected:
	virtual ~IDeckLinkVideoFrame() {}
};

/* The base's two destructor entries take slots 10 and 11: its own begin at 12. */
class IDeckLinkVideoInputFrame : public IDeckLinkVideoFrame {
public:
	virtual HRESULT GetStreamTime(BMDTimeValue *frameTime, BMDTimeValue *frameDuration,
				      BMDTimeScale timeScale) = 0;
	virtual HRESULT GetHardwareReferenceTimestamp(BMDTimeScale timeScale,
						      BMDTimeValue *frameTime,
						      BMDTimeValue *frameDuration) = 0;

protected:
	virtual ~IDeckLinkVideoInputFrame() {}
};

class IDeckLinkAudioInputPacket : public IUnknown {
public:
	virtual long GetSampleFrameCount(void) = 0;
	virtual HRESULT GetBytes(void **buffer) = 0;
	virtual HRESULT GetPacketTime(BMDTimeValue *packetTime, BMDTimeScale timeScale) = 0;

protected:
	virtual ~IDeckLinkAudioInputPacket() {}
};

class IDeckLinkVideoFrameAncillaryPackets : public IUnknown {
public:
	virtual HRESULT GetPacketIterator(IDeckLinkAncillaryPacketIterator **iterator) = 0;
	virtual HRESULT GetFirstPacketByID(uint8_t DID, uint8_t SDID,
					   IDeckLinkAncillaryPacket **packet) = 0;
	virtual HRESULT AttachPacket(IDeckLinkAncillaryPacket *packet) = 0;
	virtual HRESULT DetachPacket(IDeckLinkAncillaryPacket *packet) = 0;
	virtual HRESULT DetachAllPackets(void) = 0;

protected:
	virtual ~IDeckLinkVideoFrameAncillaryPackets() {}
};

class IDeckLinkAncillaryPacketIterator : public IUnknown {
public:
	virtual HRESULT Next(IDeckLinkAncillaryPacket **packet) = 0;

protected:
	virtual ~IDeckLinkAncillaryPacketIterator() {}
};

class IDeckLinkAncillaryPacket : public IUnknown {
public:
	virtual HRESULT GetBytes(BMDAncillaryPacketFormat format, const void **data,
				 uint32_t *size) = 0;
	virtual uint8_t GetDID(void) = 0;
	virtual uint8_t GetSDID(void) = 0;
	virtual uint32_t GetLineNumber(void) = 0;
	virtual uint8_t GetDataStreamIndex(void) = 0;
	virtual BMDAncillaryDataSpace GetDataSpace(void) = 0;

protected:
	virtual ~IDeckLinkAncillaryPacket() {}
};

/* A frame's timecode (IDeckLinkVideoFrame::GetTimecode), handed over with one reference. */
class IDeckLinkTimecode : public IUnknown {
public:
	virtual BMDTimecodeBCD GetBCD(void) = 0;
	virtual HRESULT GetComponents(uint8_t *hours, uint8_t *minutes, uint8_t *seconds,
				      uint8_t *frames) = 0;
	virtual HRESULT GetString(const char **timecode) = 0;
	virtual BMDTimecodeFlags GetFlags(void) = 0;
	virtual HRESULT GetTimecodeUserBits(BMDTimecodeUserBits *userBits) = 0;

protected:
	virtual ~IDeckLinkTimecode() {}
};

extern "C" {
IDeckLinkIterator *CreateDeckLinkIteratorInstance(void);
}

#endif
