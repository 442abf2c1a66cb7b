#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target (tests/fuzz/corpus/<target>/): inputs a
well-behaved caller or card would give, in each target's input layout (the comment at
the top of target_<name>.cpp). The fuzzer starts from these and mutates them.

    tests/fuzz/seeds.py            # rewrites the seed files (other files are kept)
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u8(v): return struct.pack('<B', v & 0xFF)
def u16(v): return struct.pack('<H', v & 0xFFFF)
def u32(v): return struct.pack('<I', v & 0xFFFFFFFF)
def sized(data): return u16(len(data)) + bytes(data)


def write(target, name, data):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


# --- user_request.cpp --------------------------------------------------------------
def caller(is_32bit=False, admin=True, child=False):
    return u8(is_32bit | admin << 1 | child << 2)


def lengths(in_length=None, out_length=None):
    """The stated lengths (None: the bytes the caller has), every byte usable, no NULLs."""
    def one(v):
        return u8(0) if v is None else u8(3) + u32(v)
    return one(in_length) + one(out_length) + u8(1) + u8(1) + u8(0)


# --- target_ioctl.cpp ----------------------------------------------------------------
IOCTL_CODES = ['get_lun_drive', 'get_ss_state', 'read_cfg', 'write_cfg', 'dump_paras', 'dump_paras_string',
               'dump_mem_log', 'spt', 'sptd', 'sffdisk_command', 'sffdisk_protocol', 'query_property',
               'get_address', 'ata_pass_through', 'drive_geometry', 'link_created', 'media_types']


def ioctl(code, data=b'', out=4096, **who):
    return caller(**who) + u8(IOCTL_CODES.index(code)) + sized(data) + lengths(out_length=out)


def ioctl_seeds():
    for code in IOCTL_CODES[:7]:
        write('ioctl', code, ioctl(code) + ioctl(code, admin=False, is_32bit=True))
    write('ioctl', 'read_cfg_header', ioctl('read_cfg', bytes([0x00, 0x00, 0x40]), out=0x40))
    write('ioctl', 'write_cfg_byte', ioctl('write_cfg', bytes([0x44, 0x00, 0x01, 0x00]), out=0))
    write('ioctl', 'query_property', ioctl('query_property', u32(0) + u32(0) + bytes(4), out=1024, child=True))
    write('ioctl', 'sffdisk_protocol', ioctl('sffdisk_protocol', out=20, child=True))


# --- target_srb.cpp ------------------------------------------------------------------
NONE, IN, OUT = 0, 1, 2


def srb(cdb, direction=NONE, length=0, data=b''):
    if length % 512 == 0 and length // 512 < 256:
        length_field = u8(0) + u8(length // 512)
    else:
        length_field = u8(1) + u16(length)
    return (u8(0) + u8(direction) + u32(0) + u8(len(cdb)) + bytes(cdb) + length_field +
            u8(0) + u8(18) + u8(10) + sized(data))


def rw10(op, lba, blocks):
    return [op, 0] + list(struct.pack('>I', lba)) + [0] + list(struct.pack('>H', blocks)) + [0]


def srb_seeds():
    write('srb', 'inquiry', srb([0x12, 0, 0, 0, 36, 0], IN, 36))
    write('srb', 'test_unit_ready', srb([0, 0, 0, 0, 0, 0]) + srb([0x03, 0, 0, 0, 18, 0], IN, 18))
    write('srb', 'read_capacity', srb([0x25] + [0] * 9, IN, 8) + srb([0x9E, 0x10] + [0] * 11 + [32, 0, 0], IN, 32))
    write('srb', 'read10', srb(rw10(0x28, 0, 8), IN, 4096))
    write('srb', 'write_read10', srb(rw10(0x2A, 16, 1), OUT, 512, b'\xA5\x5A') + srb(rw10(0x28, 16, 1), IN, 512))
    write('srb', 'read6_read16', srb([0x08, 0, 0, 8, 2, 0], IN, 1024) +
          srb([0x88, 0] + [0] * 7 + [8] + [0, 0, 0, 1, 0, 0], IN, 512))
    write('srb', 'mode_sense', srb([0x1A, 0, 0x3F, 0, 192, 0], IN, 192) + srb([0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 192, 0], IN, 192))
    write('srb', 'removal', srb([0x1E, 0, 0, 0, 1, 0]) + srb([0x1B, 0, 0, 0, 2, 0]) + srb([0x1B, 0, 0, 0, 1, 0]))
    write('srb', 'verify_sync', srb(rw10(0x2F, 0, 8)) + srb([0x35] + [0] * 9))
    for sub, name in [(0x09, 'dev_info'), (0x13, 'bus_width'), (0x14, 'sd_reg'), (0x0A, 'led')]:
        write('srb', 'vendor_' + name, srb([0xF0, sub] + [0] * 10, IN, 512))
    for sub, name in [(0x10, 'dev_status'), (0x12, 'card_info'), (0x15, 'card_var'), (0x1D, 'host_reg'),
                      (0x1E, 'cfg_byte'), (0x17, 'phy_reg'), (0x0A, 'read'), (0x33, 'reset_card')]:
        write('srb', 'vendor_app_' + name, srb([0xF0, 0x10, sub, 0, 0, 0, 0, 0, 1, 0, 0, 0], IN, 512))
    write('srb', 'vendor_app_write', srb([0xF0, 0x10, 0x1A, 0, 0, 0, 0, 0, 1, 0, 0, 0], OUT, 512, b'\x11'))
    write('srb', 'vendor_batch', srb([0xF0, 0x10, 0xE0, 0x41, 0, 0, 0, 0, 0, 0, 0, 0], IN, 512))


# --- target_passthrough.cpp ----------------------------------------------------------
NATURAL = u8(0)


def value(v):
    return u8(3) + u32(v)


def spt(cdb, data_in, data=b'', length=None, direct=False, **who):
    """Every field natural but the CDB length, the direction and (when given) the transfer length."""
    kind = 1 if direct else 0
    out = (caller(**who) + u8(kind) + NATURAL * 4 + NATURAL +            # Length, PathId, TargetId, Lun, SenseInfoLength
           u8(data_in) + NATURAL + NATURAL + NATURAL +                    # DataIn, TimeOutValue, SenseInfoOffset
           bytes(cdb) + bytes(16 - len(cdb)) + value(len(cdb)) + sized(data) +
           (NATURAL if length is None else value(length)))
    out += (u8(0) + u8(0)) if direct else NATURAL                         # the caller's own buffer / DataBufferOffset
    return out + lengths()


def sffdisk(cmd, app=0, direction=1, transfer=2, response=2, data_size=64, **who):
    return (caller(child=True, **who) + u8(2) + u8(cmd) + u8(app) + NATURAL + u8(direction) + NATURAL +
            u8(transfer) + NATURAL + u8(response) + NATURAL + sized(bytes(data_size)) +
            NATURAL * 5 + u32(0) + lengths())


def passthrough_seeds():
    for who, name in [({}, 'native'), ({'is_32bit': True}, '32bit')]:
        write('passthrough', 'spt_inquiry_' + name, spt([0x12, 0, 0, 0, 36, 0], 1, bytes(36), child=True, **who))
        write('passthrough', 'spt_read_' + name, spt(rw10(0x28, 0, 1), 1, bytes(512), child=True, **who))
        write('passthrough', 'sptd_read_' + name, spt(rw10(0x28, 0, 8), 1, length=4096, direct=True, child=True, **who))
        write('passthrough', 'sptd_write_' + name, spt(rw10(0x2A, 8, 1), 0, b'\x3C' * 512, direct=True, child=True, **who))
        write('passthrough', 'spt_fdo_vendor_' + name, spt([0xF0, 0x10, 0x12, 0, 0, 0, 0, 0, 1, 0, 0, 0], 1, bytes(512), **who))
    write('passthrough', 'sffdisk_csd', sffdisk(9, response=4, data_size=16))
    write('passthrough', 'sffdisk_sd_status', sffdisk(13, app=1))
    write('passthrough', 'sffdisk_protocol', caller(child=True) + u8(3) + value(0) + value(20) + u8(1) + u8(1) + u8(0))


# --- target_card.cpp -----------------------------------------------------------------
CARDS = ['sdsc-v1', 'sdsc-v2', 'sdhc', 'sdxc', 'sduc', 'uhs-sdr50', 'uhs-sdr104', 'uhs-ddr50', 'uhs-ddr200',
         'mmc3', 'emmc4', 'emmc51']
FAULTS = ['response_crc', 'no_response', 'data_crc', 'busy', 'not_ready', 'removal', 'power_loss',
          'lines_stay_high', 'lines_held_low']


def card(kind, faults=(), edits=(), patience=0):
    """A built-in card with faults (kind, command, app, occurrence, data phase), response
    edits (command, app, occurrence, data, offset, flip) and when it is pulled (tenths of a
    virtual second after its insertion; 0: once ready or given up, read and written)."""
    out = u8(CARDS.index(kind)) + u8(0) + u8(0) + u8(len(faults))
    for f, command, app, occurrence, data in faults:
        out += u8(FAULTS.index(f)) + u8(command) + u8(app) + u8(occurrence - 1) + u8(1) + u8(data) + u8(0) + u8(0) + u16(50)
    out += u8(len(edits))
    for command, app, occurrence, data, offset, flip in edits:
        out += u8(command) + u8(app) + u8(occurrence) + u8(data) + u16(offset) + u8(flip) + u8(1)
    return out + u8(patience)


def card_seeds():
    for kind in CARDS:
        write('card', kind, card(kind))
    write('card', 'sdhc_acmd41_silent', card('sdhc', faults=[('no_response', 41, 1, 1, 0)]))
    write('card', 'sdhc_read_crc', card('sdhc', faults=[('data_crc', 18, 0, 1, 1)]))
    write('card', 'sdhc_removed_in_read', card('sdhc', faults=[('removal', 17, 0, 1, 1)]))
    write('card', 'sdr104_voltage_switch', card('uhs-sdr104', faults=[('lines_held_low', 11, 0, 1, 0)]))
    write('card', 'sdr104_switch_status', card('uhs-sdr104', edits=[(6, 0, 0, 1, 13, 0x0F)]))
    write('card', 'sdhc_scr', card('sdhc', edits=[(51, 1, 0, 1, 0, 0xFF)]))
    write('card', 'emmc51_ext_csd', card('emmc51', edits=[(8, 0, 0, 1, 196, 0xFF)]))
    write('card', 'sdxc_csd', card('sdxc', edits=[(9, 0, 0, 0, 8, 0x40)]))
    write('card', 'sduc_pulled', card('sduc', patience=30))
    write('card', 'sdr104_pulled', card('uhs-sdr104', patience=5))


# --- target_profile.cpp --------------------------------------------------------------
def profile_seeds():
    for kind in CARDS:
        write('profile', kind, ('base = %s\nname = seed %s\n' % (kind, kind)).encode())
    write('profile', 'sdhc_keys', b'''base = sdhc
name = every key
family = sd
ocr = 40FF8000
cmd8 = yes
scr = 02 35 80 00 00 00 00 00
max_width = 4
max_clock = 50000000
rca = 1234
init_time_ns = 1000000
read_latency_ns = 100000
write_busy_ns = 250000
erase_busy_ns = 2000000
switch_busy_ns = 1000000
sample_window.hs = 4 12
drive_window.sdr104 = 30 6
''')
    write('profile', 'locked_mmc', b'base = emmc4\nname = locked\npassword = 31 32 33 34\nmax_width = 8\n')
    write('profile', 'no_base', b'''name = bare
family = sd
ocr = 00FF8000
cmd8 = no
cid = 03 53 44 53 55 33 32 47 80 12 34 56 78 01 23 00
csd = 00 26 00 32 5F 5A 83 AE FE FB CF FF 92 80 40 00
max_width = 4
max_clock = 25000000
''')


if __name__ == '__main__':
    ioctl_seeds()
    srb_seeds()
    passthrough_seeds()
    card_seeds()
    profile_seeds()
