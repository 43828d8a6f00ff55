-- A Wireshark dissector for captures of MTS messages: the pcap files of link
-- type 147 (LINKTYPE_USER0) that `bootvard --capture FILE` and
-- `MTS_CAPTURE=FILE` write. Each record is a 32-byte capture header
-- (direction, source and destination node and SAP, opcode, token, flags,
-- the errno of a send that failed; network byte order) followed by the
-- message as it travelled. Decodes the messages of the boot-variable
-- service: requests and replies of opcode 2777 (message header, TLV and
-- record of the six TLV types), clear-all (2779), autocopy status (2754)
-- and the host's software-identifier lookup (2791).
--
-- It reads every record as `bootvarctl decode` does: the same checks, each
-- named by the same words in expert info, the same lengths, texts up to
-- their NUL (or, where a text has no area, every byte of it), and every
-- text escaped the same way, so that no field, column or tree line holds a
-- control character or one that hides or reorders text. A reply is linked
-- to its request by opcode, token and the two queues, and carries the
-- request's name and subject as generated fields. See docs/capture.md.
--
--   tshark -X lua_script:bootvar.lua -r capture.pcap
--   wireshark -X lua_script:bootvar.lua capture.pcap
--
-- or copy it into Wireshark's personal Lua plugins folder.

local bootvar = Proto("bootvar", "Boot-variable service over MTS")

local CAPTURE_HDR_LEN = 32
local CAPTURE_VERSION = 1
local MSG_HDR_LEN = 16
local TLV_HDR_LEN = 8
local MSG_MAGIC = 0x0A1B2C3D
local MSG_VERSION = 1
local QUERY_MAGIC = 0xAD778178
local NAME_AREA = 64
local TEXT_AREA = 256
local TLV_MAX = 6
local WORD = 4

local OPC_BOOTVAR = 2777
local OPC_CLEAR_ALL = 2779
local OPC_AUTOCOPY = 2754
local OPC_SWID = 2791

local opcodes = {
    [OPC_BOOTVAR] = "boot-variable",
    [OPC_CLEAR_ALL] = "clear-all",
    [OPC_AUTOCOPY] = "autocopy-status",
    [OPC_SWID] = "software-identifier",
}
local directions = { [0] = "received", [1] = "sent" }
local type_names = {
    [1] = "get-uri", [2] = "is-set", [3] = "check-image", [4] = "check-var",
    [5] = "check-image-uri", [6] = "query",
}
-- The statuses by the names that bootvarctl gives them
-- (common/codes/results.cc).
local status_names = {
    [0x00000000] = "BOOTVAR_OK",
    [0x4045000C] = "BOOTVAR_ERR_NOMEM",
    [0x40450016] = "BOOTVAR_ERR_BAD_RESPONSE",
    [0x40450017] = "BOOTVAR_ERR_INVALID_ARG",
    [0x40450018] = "BOOTVAR_ERR_TOO_LONG",
    [0x40460001] = "BOOTVARD_BAD_REQUEST",
    [0x40460002] = "BOOTVARD_BAD_TEXT",
    [0x40460003] = "BOOTVARD_UNKNOWN_VAR",
    [0x40460004] = "BOOTVARD_NOT_SET",
    [0x40460005] = "BOOTVARD_BAD_MAGIC",
    [0x40460006] = "BOOTVARD_STORE_FAILED",
    [0x40460007] = "BOOTVARD_CLEARED_NOT_DURABLE",
    [0x40470001] = "BVINFO_ERR_NOT_FETCHED",
    [0x40470002] = "BVINFO_ERR_UNKNOWN",
    [0x40470003] = "BVINFO_ERR_STORE",
    [0x40470004] = "BVINFO_ERR_INVALID",
}

local f = {
    direction = ProtoField.uint8("bootvar.direction", "Direction", base.DEC, directions),
    src_node = ProtoField.uint32("bootvar.src_node", "Source node", base.HEX),
    src_sap = ProtoField.uint32("bootvar.src_sap", "Source SAP", base.DEC),
    dst_node = ProtoField.uint32("bootvar.dst_node", "Destination node", base.HEX),
    dst_sap = ProtoField.uint32("bootvar.dst_sap", "Destination SAP", base.DEC),
    opcode = ProtoField.uint32("bootvar.opcode", "Opcode", base.DEC, opcodes),
    token = ProtoField.uint32("bootvar.token", "Token", base.HEX),
    response = ProtoField.bool("bootvar.response", "Response", 16, nil, 0x0001),
    send_error = ProtoField.uint16("bootvar.send_error", "Send failed, errno", base.DEC),
    size = ProtoField.uint32("bootvar.size", "Message size", base.DEC),
    magic = ProtoField.uint32("bootvar.magic", "Magic", base.HEX),
    version = ProtoField.uint16("bootvar.version", "Version", base.DEC),
    hdr_len = ProtoField.uint16("bootvar.hdr_len", "Header length", base.DEC),
    payload_len = ProtoField.uint32("bootvar.payload_len", "Payload length", base.DEC),
    status = ProtoField.uint32("bootvar.status", "Status", base.HEX, status_names),
    type = ProtoField.uint16("bootvar.type", "TLV type", base.DEC, type_names),
    tlv_len = ProtoField.uint16("bootvar.tlv_len", "TLV length", base.DEC),
    tlv_status = ProtoField.uint32("bootvar.tlv_status", "TLV status", base.HEX, status_names),
    name = ProtoField.string("bootvar.name", "Name"),
    selector = ProtoField.uint32("bootvar.selector", "Selector", base.DEC),
    uri = ProtoField.string("bootvar.uri", "URI"),
    subject = ProtoField.string("bootvar.subject", "Subject"),
    value = ProtoField.uint32("bootvar.value", "Value", base.DEC),
    is_set = ProtoField.uint32("bootvar.is_set", "Is set", base.DEC),
    text = ProtoField.string("bootvar.text", "Text"),
    query_magic = ProtoField.uint32("bootvar.query_magic", "Query magic", base.HEX),
    arg1 = ProtoField.uint32("bootvar.arg1", "Argument 1", base.DEC),
    arg2 = ProtoField.uint32("bootvar.arg2", "Argument 2", base.DEC),
    swid = ProtoField.string("bootvar.swid", "Software identifier"),
    request_in = ProtoField.framenum("bootvar.request_in", "Request in", base.NONE, frametype.REQUEST),
    response_in = ProtoField.framenum("bootvar.response_in", "Response in", base.NONE, frametype.RESPONSE),
    latency = ProtoField.relative_time("bootvar.latency", "Time since request"),
}
bootvar.fields = {}
for _, field in pairs(f) do table.insert(bootvar.fields, field) end

local MALFORMED, SEQUENCE, RESPONSE = expert.group.MALFORMED, expert.group.SEQUENCE, expert.group.RESPONSE_CODE
local ERROR, WARN, NOTE = expert.severity.ERROR, expert.severity.WARN, expert.severity.NOTE
local e = {
    bad_magic = ProtoExpert.new("bootvar.bad_magic", "Wrong magic", MALFORMED, ERROR),
    bad_header = ProtoExpert.new("bootvar.bad_header", "Unknown version, header length or direction",
                                 MALFORMED, ERROR),
    lengths = ProtoExpert.new("bootvar.lengths_disagree", "Lengths disagree", MALFORMED, ERROR),
    short = ProtoExpert.new("bootvar.short", "Cut short", MALFORMED, ERROR),
    bad_time = ProtoExpert.new("bootvar.bad_time", "A time that cannot be", MALFORMED, ERROR),
    unknown_type = ProtoExpert.new("bootvar.unknown_type", "Unknown TLV type", MALFORMED, ERROR),
    no_nul = ProtoExpert.new("bootvar.no_nul", "Text without its NUL", MALFORMED, WARN),
    nul_inside = ProtoExpert.new("bootvar.nul_inside", "Text with a NUL inside", MALFORMED, WARN),
    query_magic = ProtoExpert.new("bootvar.bad_query_magic", "Query record without its magic", MALFORMED,
                                  WARN),
    not_sent = ProtoExpert.new("bootvar.not_sent", "The send failed: the message never left", SEQUENCE,
                               WARN),
    failure = ProtoExpert.new("bootvar.failure", "Failure status", RESPONSE, NOTE),
    no_request = ProtoExpert.new("bootvar.no_request", "Its request is not in the capture", SEQUENCE,
                                 NOTE),
}
bootvar.experts = {}
for _, ex in pairs(e) do table.insert(bootvar.experts, ex) end

-- The lengths that the capture file gives the record, and its time.
local frame_len = Field.new("frame.len")
local frame_cap_len = Field.new("frame.cap_len")
local frame_time = Field.new("frame.time_epoch")

-- The six records: each field's key, offset, size and encoding, and whether
-- a request carries it (a reply carries every one).
local TEXT, BE32, LE32 = 1, 2, 3
local records = {
    [1] = { len = 336, fields = {
        { "name", 0, NAME_AREA, TEXT, true }, { "uri", 64, TEXT_AREA, TEXT, false },
        { "selector", 328, WORD, BE32, true } } },
    [2] = { len = 72, fields = {
        { "name", 0, NAME_AREA, TEXT, true }, { "selector", 64, WORD, BE32, true },
        { "is_set", 68, WORD, BE32, false } } },
    [3] = { len = 336, fields = {
        { "name", 0, NAME_AREA, TEXT, false }, { "subject", 64, TEXT_AREA, TEXT, true },
        { "value", 328, WORD, BE32, false } } },
    [4] = { len = 336, fields = {
        { "name", 0, NAME_AREA, TEXT, false }, { "subject", 64, TEXT_AREA, TEXT, true },
        { "value", 328, WORD, BE32, false }, { "selector", 332, WORD, BE32, true } } },
    [5] = { len = 584, fields = {
        { "name", 0, NAME_AREA, TEXT, true }, { "uri", 64, TEXT_AREA, TEXT, true },
        { "selector", 320, WORD, BE32, true }, { "value", 324, WORD, BE32, false },
        { "text", 328, TEXT_AREA, TEXT, false } } },
    [6] = { len = 12, fields = {
        { "magic", 0, WORD, LE32, true }, { "arg1", 4, WORD, BE32, true }, { "arg2", 8, WORD, BE32, true } } },
}
local record_field = { magic = f.query_magic }

-- ---- escaping ----------------------------------------------------------

-- Characters that show nothing, or that reorder, join or hide what stands
-- around them, as bootvarctl escapes them (common/text/text.cc).
local invisible = {
    { 0x00AD, 0x00AD }, { 0x034F, 0x034F }, { 0x0600, 0x0605 }, { 0x061C, 0x061C },
    { 0x06DD, 0x06DD }, { 0x070F, 0x070F }, { 0x0890, 0x0891 }, { 0x08E2, 0x08E2 },
    { 0x115F, 0x1160 }, { 0x17B4, 0x17B5 }, { 0x180B, 0x180F }, { 0x200B, 0x200F },
    { 0x2028, 0x202E }, { 0x2060, 0x206F }, { 0x3164, 0x3164 }, { 0xFE00, 0xFE0F },
    { 0xFEFF, 0xFEFF }, { 0xFFA0, 0xFFA0 }, { 0xFFF9, 0xFFFB }, { 0x110BD, 0x110BD },
    { 0x110CD, 0x110CD }, { 0x13430, 0x1343F }, { 0x1BCA0, 0x1BCA3 }, { 0x1D173, 0x1D17A },
    { 0xE0000, 0xE0FFF },
}

local function hidden(code)
    if code >= 0x80 and code <= 0x9F then return true end
    for _, r in ipairs(invisible) do
        if code < r[1] then return false end
        if code <= r[2] then return true end
    end
    return false
end

-- The well-formed UTF-8 sequence at `i` of `s`: its length and code point,
-- or 0.
local function utf8_sequence(s, i)
    local b0 = s:byte(i)
    local len, min, code
    if b0 >= 0xC2 and b0 <= 0xDF then len, min, code = 2, 0x80, b0 - 0xC0
    elseif b0 >= 0xE0 and b0 <= 0xEF then len, min, code = 3, 0x800, b0 - 0xE0
    elseif b0 >= 0xF0 and b0 <= 0xF4 then len, min, code = 4, 0x10000, b0 - 0xF0
    else return 0 end
    if i + len - 1 > #s then return 0 end
    for k = 1, len - 1 do
        local b = s:byte(i + k)
        if b < 0x80 or b > 0xBF then return 0 end
        code = code * 64 + (b - 0x80)
    end
    if code < min or code > 0x10FFFF or (code >= 0xD800 and code <= 0xDFFF) then return 0 end
    return len, code
end

local simple_escapes = { [0x0A] = "\\n", [0x0D] = "\\r", [0x09] = "\\t", [0x5C] = "\\\\" }

-- A text's bytes as bootvarctl shows them: \n \r \t \\, \xHH for the other
-- control characters, DEL and bytes that are no UTF-8, \uHHHH or
-- \UHHHHHHHH for the C1 controls and the characters that hide or reorder.
local function escaped(s)
    local out, i, n = {}, 1, #s
    while i <= n do
        local c = s:byte(i)
        if c >= 0x80 then
            local len, code = utf8_sequence(s, i)
            if len == 0 then
                out[#out + 1] = string.format("\\x%02X", c)
                i = i + 1
            else
                if not hidden(code) then out[#out + 1] = s:sub(i, i + len - 1)
                elseif code <= 0xFFFF then out[#out + 1] = string.format("\\u%04X", code)
                else out[#out + 1] = string.format("\\U%08X", code) end
                i = i + len
            end
        else
            if simple_escapes[c] then out[#out + 1] = simple_escapes[c]
            elseif c < 0x20 or c == 0x7F then out[#out + 1] = string.format("\\x%02X", c)
            else out[#out + 1] = string.char(c) end
            i = i + 1
        end
    end
    return table.concat(out)
end

-- ---- what a record says ------------------------------------------------

-- One record being dissected: its tree, what it says for the Info column,
-- and whether it is malformed.
local Record = {}
Record.__index = Record

function Record:problem(item, ex, text)
    item:add_proto_expert_info(ex, text)
    self.malformed = true
end

function Record:status_label(v)
    local name = status_names[v]
    return string.format("0x%08X", v) .. (name and (" (" .. name .. ")") or "")
end

function Record:add_status(tree, field, range)
    local item = tree:add(field, range)
    local v = range:uint()
    if v ~= 0 then item:add_proto_expert_info(e.failure, "Failure status " .. self:status_label(v)) end
    return v
end

-- A text in its area: the bytes up to its NUL.
function Record:add_text(tree, key, tvb, at, size)
    local n = size
    for i = 0, size - 1 do
        if tvb(at + i, 1):uint() == 0 then n = i; break end
    end
    local value = escaped(n > 0 and tvb:raw(at, n) or "")
    local item = tree:add(f[key], tvb(at, size), value)
    if n == size then self:problem(item, e.no_nul, string.format("%s has no NUL in its %d bytes", key, size)) end
    self.texts[key] = value
end

-- A text without an area, as long as what carries it: every byte, a NUL too.
function Record:add_counted_text(tree, key, tvb, at, size, min, max)
    local raw = size > 0 and tvb:raw(at, size) or ""
    local item = tree:add(f[key], tvb(at, size), escaped(raw))
    if size < min or size > max then
        self:problem(item, e.lengths, string.format("%s of %d bytes, not %d to %d", key, size, min, max))
    end
    if raw:find("\0", 1, true) then self:problem(item, e.nul_inside, key .. " has a NUL inside") end
    self.texts[key] = escaped(raw)
end

function Record:add_record(tree, tvb, at, body, rec)
    for _, fl in ipairs(rec.fields) do
        local key, off, size, enc, in_request = fl[1], fl[2], fl[3], fl[4], fl[5]
        if (self.response or in_request) and off + size <= body then
            if enc == TEXT then
                self:add_text(tree, key, tvb, at + off, size)
            elseif enc == BE32 then
                tree:add(f[key], tvb(at + off, WORD))
            else
                local range = tvb(at + off, WORD)
                local item = tree:add_le(record_field[key], range)
                if range:le_uint() ~= QUERY_MAGIC and range:uint() ~= QUERY_MAGIC then
                    self:problem(item, e.query_magic, string.format("magic 0x%08X of the query record, not 0x%08X",
                                                                   range:le_uint(), QUERY_MAGIC))
                end
            end
        end
    end
end

-- Opcode 2777: message header, TLV header and record.
function Record:boot_variable(tvb, at, size, tree)
    if size < MSG_HDR_LEN then
        self:problem(tree, e.short, string.format("%d bytes, shorter than the %d-byte message header", size,
                                                  MSG_HDR_LEN))
        return
    end
    local hdr = tree:add(bootvar, tvb(at, MSG_HDR_LEN), "Message header")
    local magic = tvb(at, 4):uint()
    local magic_item = hdr:add(f.magic, tvb(at, 4))
    if magic ~= MSG_MAGIC then
        self:problem(magic_item, e.bad_magic, string.format("magic 0x%08X, not 0x%08X", magic, MSG_MAGIC))
    end
    local version = tvb(at + 4, 2):uint()
    local version_item = hdr:add(f.version, tvb(at + 4, 2))
    if version ~= MSG_VERSION then
        self:problem(version_item, e.bad_header, string.format("version %d, not %d", version, MSG_VERSION))
    end
    local hdr_len = tvb(at + 6, 2):uint()
    local hdr_len_item = hdr:add(f.hdr_len, tvb(at + 6, 2))
    if hdr_len ~= MSG_HDR_LEN then
        self:problem(hdr_len_item, e.bad_header, string.format("hdr_len %d, not %d", hdr_len, MSG_HDR_LEN))
    end
    local payload_len = tvb(at + 8, 4):uint()
    local pl = hdr:add(f.payload_len, tvb(at + 8, 4))
    if payload_len ~= size - MSG_HDR_LEN then
        self:problem(pl, e.lengths, string.format("payload_len %d, but %d bytes follow the message header",
                                                  payload_len, size - MSG_HDR_LEN))
    end
    self.status = self:add_status(hdr, f.status, tvb(at + 12, 4))
    if size < MSG_HDR_LEN + TLV_HDR_LEN then
        if size > MSG_HDR_LEN or payload_len >= TLV_HDR_LEN then
            self:problem(tree, e.short, string.format("no TLV header: %d of its %d bytes", size - MSG_HDR_LEN,
                                                      TLV_HDR_LEN))
        end
        return
    end
    local t = at + MSG_HDR_LEN
    local tlv = tree:add(bootvar, tvb(t, TLV_HDR_LEN), "TLV")
    local typ = tvb(t, 2):uint()
    local len = tvb(t + 2, 2):uint()
    self.type = typ
    tlv:add(f.type, tvb(t, 2))
    local len_item = tlv:add(f.tlv_len, tvb(t + 2, 2))
    self.tlv_status = self:add_status(tlv, f.tlv_status, tvb(t + 4, 4))
    if payload_len < TLV_HDR_LEN then
        self:problem(len_item, e.lengths, string.format("payload_len %d leaves no room for the TLV header",
                                                        payload_len))
    elseif payload_len - TLV_HDR_LEN ~= len then
        self:problem(len_item, e.lengths, string.format("TLV len %d, but payload_len leaves %d bytes for it",
                                                        len, payload_len - TLV_HDR_LEN))
    end
    local after = size - MSG_HDR_LEN - TLV_HDR_LEN
    if len > after then
        self:problem(len_item, e.short, string.format("TLV len %d, but %d bytes follow the TLV header", len,
                                                      after))
    end
    local rec = records[typ]
    if not rec then
        self:problem(tlv, e.unknown_type, string.format("TLV type %d is none of 1 to %d", typ, TLV_MAX))
        return
    end
    -- A reply with a header status answers the whole request: its TLV says
    -- nothing more, and may be empty.
    local refused = self.response and self.status ~= 0
    if len < rec.len and not refused then
        self:problem(len_item, e.short, string.format("TLV len %d, shorter than the %d bytes of the %s record",
                                                      len, rec.len, type_names[typ]))
    end
    local body = math.min(len, after)
    if body > 0 then
        local r = tree:add(bootvar, tvb(t + TLV_HDR_LEN, body), type_names[typ] .. " record")
        self:add_record(r, tvb, t + TLV_HDR_LEN, body, rec)
    end
end

-- Opcode 2779: a request with no data; the answer is one status word.
function Record:clear_all(tvb, at, size, tree)
    if not self.response then
        if size > 0 then
            self:problem(tree, e.lengths, string.format("a clear-all request carries no data, this one %d bytes",
                                                        size))
        end
        return
    end
    if size >= WORD then self.status = self:add_status(tree, f.status, tvb(at, WORD)) end
    if size ~= WORD then
        self:problem(tree, e.lengths, string.format("%d bytes, where the answer is one 4-byte status word", size))
    end
end

-- Opcode 2754: the answer is one word in the platform's byte order.
function Record:autocopy_status(tvb, at, size, tree)
    if not self.response then return end
    if size >= WORD then
        tree:add_le(f.value, tvb(at, WORD))
        self.value = tvb(at, WORD):le_uint()
    end
    if size ~= WORD then
        self:problem(tree, e.lengths, string.format("%d bytes, where the answer is one 4-byte word", size))
    end
end

-- Opcode 2791: the request is the variable name's bytes; the answer a
-- status word and the software identifier's bytes.
function Record:software_identifier(tvb, at, size, tree)
    if not self.response then
        self:add_counted_text(tree, "name", tvb, at, size, 1, NAME_AREA - 1)
        return
    end
    if size < WORD then
        self:problem(tree, e.short, string.format("%d bytes, shorter than the 4-byte status word", size))
        return
    end
    self.status = self:add_status(tree, f.status, tvb(at, WORD))
    self:add_counted_text(tree, "swid", tvb, at + WORD, size - WORD, 0, TEXT_AREA - 1)
end

-- What a record is about, for Info and for the reply: the variable's name,
-- or the subject that a check was asked about.
local function about(r)
    if r.opcode == OPC_BOOTVAR and (r.type == 3 or r.type == 4) then return "subject" end
    if r.opcode == OPC_BOOTVAR or r.opcode == OPC_SWID then return "name" end
    return nil
end

-- ---- the records of a capture ------------------------------------------

-- Requests seen on the first pass, until their replies come; and for each
-- frame, its partner.
local waiting, request_of, response_of

function bootvar.init()
    waiting, request_of, response_of = {}, {}, {}
end

-- The lengths and the time that the capture file gives the record.
local function check_frame(r, tree)
    local len, cap = frame_len(), frame_cap_len()
    if len and cap then
        len, cap = len.value, cap.value
        if len > cap then
            r:problem(tree, e.short, string.format("the capture holds %d of the record's %d bytes", cap, len))
        elseif len < cap then
            r:problem(tree, e.lengths, string.format("the record holds %d bytes, more than the %d it says it had",
                                                     cap, len))
        end
    end
    local t = frame_time()
    if t and (t.value.nsecs < 0 or t.value.nsecs >= 1000000000) then
        r:problem(tree, e.bad_time, "the time's fraction of a second is a whole second or more")
    end
end

function bootvar.dissector(tvb, pinfo, root)
    pinfo.cols.protocol = "BOOTVAR"
    local tree = root:add(bootvar, tvb())
    -- A record that says it had fewer bytes than it holds is read whole,
    -- as bootvarctl reads it: every byte it holds, whatever it says.
    if tvb:reported_len() < tvb:len() then tvb = tvb:bytes():tvb("Captured bytes") end
    local n = tvb:len()
    local r = setmetatable({ texts = {}, malformed = false }, Record)
    if n < CAPTURE_HDR_LEN then
        r:problem(tree, e.short, string.format("a record of %d bytes, shorter than its %d-byte capture header", n,
                                               CAPTURE_HDR_LEN))
        check_frame(r, tree)
        pinfo.cols.info = "malformed record"
        return n
    end
    local hdr_len = tvb(2, 2):uint()
    if hdr_len < CAPTURE_HDR_LEN or hdr_len > n then
        r:problem(tree, e.lengths, string.format("a capture header of %d bytes in a record of %d", hdr_len, n))
        check_frame(r, tree)
        pinfo.cols.info = "malformed record"
        return n
    end
    local cap = tree:add(bootvar, tvb(0, hdr_len), "Capture header")
    local version = tvb(0, 1):uint()
    if version ~= CAPTURE_VERSION then
        r:problem(cap, e.bad_header, string.format("capture header version %d, not %d", version, CAPTURE_VERSION))
    end
    local direction = tvb(1, 1):uint()
    local direction_item = cap:add(f.direction, tvb(1, 1))
    if direction > 1 then
        r:problem(direction_item, e.bad_header,
                  string.format("direction %d, neither 0 (received) nor 1 (sent)", direction))
    end
    cap:add(f.src_node, tvb(4, 4))
    cap:add(f.src_sap, tvb(8, 4))
    cap:add(f.dst_node, tvb(12, 4))
    cap:add(f.dst_sap, tvb(16, 4))
    cap:add(f.opcode, tvb(20, 4))
    cap:add(f.token, tvb(24, 4))
    cap:add(f.response, tvb(28, 2))
    local src_node, src_sap, dst_node, dst_sap = tvb(4, 4):uint(), tvb(8, 4):uint(), tvb(12, 4):uint(),
                                                 tvb(16, 4):uint()
    local opcode, token = tvb(20, 4):uint(), tvb(24, 4):uint()
    r.opcode = opcode
    r.response = bit.band(tvb(28, 2):uint(), 1) == 1
    local errno = tvb(30, 2):uint()
    if errno ~= 0 then cap:add(f.send_error, tvb(30, 2)):add_proto_expert_info(e.not_sent) end
    check_frame(r, tree)

    local size = n - hdr_len
    tree:add(f.size, size):set_generated()
    if opcode == OPC_BOOTVAR then
        r:boot_variable(tvb, hdr_len, size, tree)
    elseif opcode == OPC_CLEAR_ALL then
        r:clear_all(tvb, hdr_len, size, tree)
    elseif opcode == OPC_AUTOCOPY then
        r:autocopy_status(tvb, hdr_len, size, tree)
    elseif opcode == OPC_SWID then
        r:software_identifier(tvb, hdr_len, size, tree)
    end

    -- A reply answers the request of its opcode and token that went the
    -- other way between the same two queues.
    local requester = r.response and string.format("%d:%d", dst_node, dst_sap)
                                  or string.format("%d:%d", src_node, src_sap)
    local responder = r.response and string.format("%d:%d", src_node, src_sap)
                                  or string.format("%d:%d", dst_node, dst_sap)
    local key = string.format("%d/%d/%s/%s", opcode, token, requester, responder)
    local subject = about(r)
    if not pinfo.visited and token ~= 0 and errno == 0 then
        if not r.response then
            waiting[key] = { number = pinfo.number, time = pinfo.abs_ts, name = r.texts.name,
                             subject = r.texts.subject, about = subject and r.texts[subject] }
        elseif waiting[key] then
            request_of[pinfo.number] = waiting[key]
            response_of[waiting[key].number] = pinfo.number
            waiting[key] = nil
        end
    end
    local req
    if r.response then
        req = request_of[pinfo.number]
        if req then
            local item = tree:add(f.request_in, req.number)
            item:set_generated()
            -- The request's texts, so that a filter on them finds the reply
            -- too, whatever the reply itself carries.
            if req.name then tree:add(f.name, req.name):set_generated() end
            if req.subject then tree:add(f.subject, req.subject):set_generated() end
            -- Captures keep microseconds: the difference is rounded to them.
            local us = math.floor((pinfo.abs_ts - req.time) * 1e6 + 0.5)
            tree:add(f.latency, NSTime.new(math.floor(us / 1e6), (us % 1000000) * 1000)):set_generated()
        else
            tree:add_proto_expert_info(e.no_request)
        end
    elseif response_of[pinfo.number] then
        tree:add(f.response_in, response_of[pinfo.number]):set_generated()
    end

    pinfo.cols.src = string.format("0x%08X:%d", src_node, src_sap)
    pinfo.cols.dst = string.format("0x%08X:%d", dst_node, dst_sap)
    -- Info: the operation, what it is about, a reply's status by name.
    local what = opcodes[opcode] or string.format("opcode %d", opcode)
    if opcode == OPC_BOOTVAR and type_names[r.type] then what = type_names[r.type] end
    local info = { what, r.response and "reply" or "request" }
    local shown = (req and req.about) or (subject and r.texts[subject])
    if shown then info[#info + 1] = string.format('%s="%s"', subject, (shown:gsub('"', '\\"'))) end
    if r.response then
        local status = r.status
        if opcode == OPC_BOOTVAR and status == 0 and r.tlv_status then status = r.tlv_status end
        if status then info[#info + 1] = "status=" .. (status_names[status] or string.format("0x%08X", status)) end
        if r.value then info[#info + 1] = string.format("value=%d", r.value) end
    end
    info[#info + 1] = string.format("token=0x%08X", token)
    if errno ~= 0 then info[#info + 1] = string.format("(not sent: errno %d)", errno) end
    if r.malformed then info[#info + 1] = "[malformed]" end
    pinfo.cols.info = table.concat(info, " ")
    return n
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, bootvar)
