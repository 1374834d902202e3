/*
 * The built-in demo scenario, played when DECKLINK_SIM_SCENARIO is unset
 * (sim/README.md describes it).  Device 1 at mode 6 (1080i50) shows every
 * kind of event the service reports; device 2 is a plain second card.
 */
#ifndef TARNWICK_SIM_SIM_DEMO_H
#define TARNWICK_SIM_SIM_DEMO_H

inline constexpr const char sim_demo_scenario[] = R"json({
  "devices": [
    {
      "name": "DeckLink Sim (1)",
      "timecode": {"start": "10:00:00:00", "formats": ["rp188_vitc1", "rp188_ltc", "vitc"]},
      "timeline": [
        {"frame": {}, "repeat": 12},
        {"frame": {"packets": [
          {"did": "0x61", "sdid": "0x01", "line": 12, "bytes": "96 69 10 43 00 00 72 F4 FC 80 80 FD 80 80 74 00 00"},
          {"did": "0x41", "sdid": "0x07", "line": 13, "bytes": "08 FF FF 00 1E 00 00 00 00 00 00 00 01 01 01 00 0E 01 00 00 01 02 00 07 01 F4 02 58 00 00 01"}]}},
        {"frame": {}, "repeat": 24},
        {"frame": {"packets": [{"did": "0x41", "sdid": "0x07", "line": 13,
          "bytes": "08ffff002400000000000000020101000e020000123445670000012c010201010f00020234"}]}},
        {"frame": {}, "repeat": 24},
        {"frame": {"packets": [{"did": "0x41", "sdid": "0x07", "line": 13,
          "bytes": "080001001bffffffff00000000000200002bb400010000012c010101"}]}},
        {"frame": {}, "repeat": 24},
        {"frame": {"no_audio": true, "packets": [{"did": "0x41", "sdid": "0x07", "line": 13,
          "bytes": "08 FF FF 00 1E 00 00 00 00 00 00 00 01 01 01 00 0E 01 00 00 01 02 00 07 01 F4 02 58 00 00 01"}]}},
        {"frame": {}, "repeat": 12},
        {"frame": {"no_ancillary": true}},
        {"frame": {}, "repeat": 12},
        {"frame": {"packets": [{"did": "0x41", "sdid": "0x07", "line": 13,
          "bytes": "08ffff003a0000e900000000030101000e0000000012000300000000040500010400020fa0010b00120000000100003d0000340000000000000003"}]}},
        {"frame": {}, "repeat": 12},
        {"frame": {"no_signal": true}, "repeat": 25},
        {"frame": {}, "repeat": 12},
        {"mode_change": {"mode": "Hp25"}},
        {"frame": {}, "repeat": 12},
        {"frame": {"packets": [{"did": "0x41", "sdid": "0x07", "line": 13,
          "bytes": "08 FF FF 00 1E 00 00 00 00 00 00 00 01 01 01 00 0E 01 00 00 01 02 00 07 01 F4 02 58 00 00 01"}]}},
        {"frame": {}, "repeat": 24},
        {"mode_change": {"mode": "Hi50"}},
        {"frame": {}, "repeat": 12}
      ],
      "end": "loop"
    },
    {
      "name": "DeckLink Sim (2)",
      "format_detection": false,
      "modes": [
        {"name": "NTSC", "code": "ntsc", "width": 720, "height": 486, "duration": 1001, "scale": 30000, "dominance": "lowr"},
        {"name": "PAL", "code": "pal ", "width": 720, "height": 576, "duration": 1000, "scale": 25000, "dominance": "uppr"},
        {"name": "1080i50", "code": "Hi50", "width": 1920, "height": 1080, "duration": 1000, "scale": 25000, "dominance": "uppr"}
      ]
    }
  ]
})json";

#endif
