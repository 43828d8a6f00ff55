-- A Wireshark dissector for captures of MTS messages: the pcap files of link
-- type 147 (LINKTYPE_USER0) that `bootvard --capture FILE` and
-- `MTS_CAPTURE=FILE` write. Each record is a 32-byte capture header
-- (direction, source and destination node and SAP, opcode, token, flags,
-- the errno of a send that failed; network byte order) followed by the
-- message as it travelled. Decodes the messages of the boot-variable
-- service: requests and replies of opcode 2777 (message header, TLV and
-- record of the six TLV types), clear-all (2779), autocopy status (2754)
-- and the host's software-identifier lookup (2791). A reply is linked to
-- its request by opcode, token and the two queues; malformed envelopes
-- (a wrong magic, lengths that disagree, messages cut short) get expert
-- info. See docs/capture.md.
--
--   tshark -X lua_script:bootvar.lua -r capture.pcap
--   wireshark -X lua_script:bootvar.lua capture.pcap
--
-- or copy it into Wireshark's personal Lua plugins folder.

local bootvar = Proto("bootvar", "Boot-variable service over MTS")

local CAPTURE_HDR_LEN = 32
local MSG_HDR_LEN = 16
local TLV_HDR_LEN = 8
local MSG_MAGIC = 0x0A1B2C3D
local QUERY_MAGIC = 0xAD778178
local NAME_AREA = 64
local TEXT_AREA = 256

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
-- The names that bootvarctl gives the statuses.
local statuses = {
    [0x00000000] = "BOOTVAR_OK",
    [0x4045000C] = "BOOTVAR_ERR_NOMEM",
    [0x40450016] = "BOOTVAR_ERR_BAD_RESPONSE",
    [0x40450017] = "BOOTVAR_ERR_INVALID_ARG",
    [0x40450018] = "BOOTVAR_ERR_TOO_LONG",
    [0x40460001] = "malformed request",
    [0x40460002] = "malformed text",
    [0x40460003] = "unknown variable",
    [0x40460004] = "not set",
    [0x40460005] = "bad magic",
    [0x40460006] = "store not written",
    [0x40460007] = "cleared, not durable",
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
    magic = ProtoField.uint32("bootvar.magic", "Magic", base.HEX),
    version = ProtoField.uint16("bootvar.version", "Version", base.DEC),
    hdr_len = ProtoField.uint16("bootvar.hdr_len", "Header length", base.DEC),
    payload_len = ProtoField.uint32("bootvar.payload_len", "Payload length", base.DEC),
    status = ProtoField.uint32("bootvar.status", "Status", base.HEX, statuses),
    type = ProtoField.uint16("bootvar.type", "TLV type", base.DEC, type_names),
    tlv_len = ProtoField.uint16("bootvar.tlv_len", "TLV length", base.DEC),
    tlv_status = ProtoField.uint32("bootvar.tlv_status", "TLV status", base.HEX, statuses),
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
local e = {
    bad_magic = ProtoExpert.new("bootvar.bad_magic", "Wrong magic", MALFORMED, expert.severity.ERROR),
    bad_header = ProtoExpert.new("bootvar.bad_header", "Unknown version or header length", MALFORMED,
                                 expert.severity.ERROR),
    lengths = ProtoExpert.new("bootvar.lengths_disagree", "Lengths disagree", MALFORMED, expert.severity.ERROR),
    short = ProtoExpert.new("bootvar.short", "Cut short", MALFORMED, expert.severity.ERROR),
    unknown_type = ProtoExpert.new("bootvar.unknown_type", "Unknown TLV type", MALFORMED, expert.severity.ERROR),
    no_nul = ProtoExpert.new("bootvar.no_nul", "Text without its NUL", MALFORMED, expert.severity.WARN),
    query_magic = ProtoExpert.new("bootvar.bad_query_magic", "Query record without its magic", MALFORMED,
                                  expert.severity.WARN),
    not_sent = ProtoExpert.new("bootvar.not_sent", "The send failed: the message never left", SEQUENCE,
                               expert.severity.WARN),
    failure = ProtoExpert.new("bootvar.failure", "Failure status", RESPONSE, expert.severity.NOTE),
    no_request = ProtoExpert.new("bootvar.no_request", "Its request is not in the capture", SEQUENCE,
                                 expert.severity.NOTE),
}
bootvar.experts = {}
for _, ex in pairs(e) do table.insert(bootvar.experts, ex) end

-- The six records: each field's offset, size and encoding, and whether a
-- request carries it (a reply carries every one).
local TEXT, BE32, LE32 = 1, 2, 3
local records = {
    [1] = { len = 336, fields = {
        { f.name, 0, NAME_AREA, TEXT, true }, { f.uri, 64, TEXT_AREA, TEXT, false },
        { f.selector, 328, 4, BE32, true } } },
    [2] = { len = 72, fields = {
        { f.name, 0, NAME_AREA, TEXT, true }, { f.selector, 64, 4, BE32, true },
        { f.is_set, 68, 4, BE32, false } } },
    [3] = { len = 336, fields = {
        { f.name, 0, NAME_AREA, TEXT, false }, { f.subject, 64, TEXT_AREA, TEXT, true },
        { f.value, 328, 4, BE32, false } } },
    [4] = { len = 336, fields = {
        { f.name, 0, NAME_AREA, TEXT, false }, { f.subject, 64, TEXT_AREA, TEXT, true },
        { f.value, 328, 4, BE32, false }, { f.selector, 332, 4, BE32, true } } },
    [5] = { len = 584, fields = {
        { f.name, 0, NAME_AREA, TEXT, true }, { f.uri, 64, TEXT_AREA, TEXT, true },
        { f.selector, 320, 4, BE32, true }, { f.value, 324, 4, BE32, false },
        { f.text, 328, TEXT_AREA, TEXT, false } } },
    [6] = { len = 12, fields = {
        { f.query_magic, 0, 4, LE32, true }, { f.arg1, 4, 4, BE32, true }, { f.arg2, 8, 4, BE32, true } } },
}

-- Requests seen on the first pass, until their replies come; and for each
-- frame, its partner.
local waiting, request_of, response_of

function bootvar.init()
    waiting, request_of, response_of = {}, {}, {}
end

-- A text in its area: the bytes up to its NUL, decoded by Wireshark (a byte
-- that is no ASCII shows as a replacement character).
local function add_text(tree, field, tvb, at, size)
    local n = size
    for i = 0, size - 1 do
        if tvb(at + i, 1):uint() == 0 then n = i; break end
    end
    local item
    if n > 0 then item = tree:add(field, tvb(at, n)) else item = tree:add(field, tvb(at, size), "") end
    if n == size then item:add_proto_expert_info(e.no_nul) end
end

local function add_record(tree, tvb, at, body, rec, response)
    for _, f in ipairs(rec.fields) do
        local field, off, size, enc, in_request = f[1], f[2], f[3], f[4], f[5]
        if (response or in_request) and off + size <= body then
            if enc == TEXT then
                add_text(tree, field, tvb, at + off, size)
            elseif enc == BE32 then
                tree:add(field, tvb(at + off, 4))
            else
                local item = tree:add_le(field, tvb(at + off, 4))
                local m = tvb(at + off, 4):le_uint()
                if m ~= QUERY_MAGIC and tvb(at + off, 4):uint() ~= QUERY_MAGIC then
                    item:add_proto_expert_info(e.query_magic)
                end
            end
        end
    end
end

local function add_status(tree, field, range)
    local item = tree:add(field, range)
    if range:uint() ~= 0 then item:add_proto_expert_info(e.failure) end
    return range:uint()
end

-- Opcode 2777: message header, TLV header and record. Returns the TLV type.
local function boot_variable(tvb, at, size, tree, response)
    if size < MSG_HDR_LEN then
        tree:add_proto_expert_info(e.short, string.format("%d bytes, shorter than the 16-byte message header", size))
        return nil
    end
    local hdr = tree:add(bootvar, tvb(at, MSG_HDR_LEN), "Message header")
    local magic = hdr:add(f.magic, tvb(at, 4))
    if tvb(at, 4):uint() ~= MSG_MAGIC then
        magic:add_proto_expert_info(e.bad_magic, string.format("Magic 0x%08X, not 0x%08X", tvb(at, 4):uint(), MSG_MAGIC))
    end
    local version = hdr:add(f.version, tvb(at + 4, 2))
    if tvb(at + 4, 2):uint() ~= 1 then version:add_proto_expert_info(e.bad_header) end
    local hdr_len = hdr:add(f.hdr_len, tvb(at + 6, 2))
    if tvb(at + 6, 2):uint() ~= MSG_HDR_LEN then hdr_len:add_proto_expert_info(e.bad_header) end
    local payload_len = tvb(at + 8, 4):uint()
    local pl = hdr:add(f.payload_len, tvb(at + 8, 4))
    if payload_len ~= size - MSG_HDR_LEN then
        pl:add_proto_expert_info(e.lengths, string.format("payload_len %d, but %d bytes follow the message header",
                                                          payload_len, size - MSG_HDR_LEN))
    end
    local status = add_status(hdr, f.status, tvb(at + 12, 4))
    if size < MSG_HDR_LEN + TLV_HDR_LEN then
        tree:add_proto_expert_info(e.short, "No TLV header")
        return nil
    end
    local t = at + MSG_HDR_LEN
    local tlv = tree:add(bootvar, tvb(t, TLV_HDR_LEN), "TLV")
    local typ = tvb(t, 2):uint()
    local len = tvb(t + 2, 2):uint()
    tlv:add(f.type, tvb(t, 2))
    local len_item = tlv:add(f.tlv_len, tvb(t + 2, 2))
    add_status(tlv, f.tlv_status, tvb(t + 4, 4))
    if payload_len >= TLV_HDR_LEN and payload_len - TLV_HDR_LEN ~= len then
        len_item:add_proto_expert_info(e.lengths, string.format("TLV len %d, but payload_len leaves %d bytes for it",
                                                                len, payload_len - TLV_HDR_LEN))
    end
    local after = size - MSG_HDR_LEN - TLV_HDR_LEN
    if len > after then
        len_item:add_proto_expert_info(e.short, string.format("TLV len %d, but %d bytes follow the TLV header", len, after))
    end
    local rec = records[typ]
    if not rec then
        tlv:add_proto_expert_info(e.unknown_type, string.format("TLV type %d is none of 1 to 6", typ))
        return typ
    end
    -- A reply with a header status answers the whole request; its TLV may be empty.
    if len < rec.len and not (response and status ~= 0) then
        len_item:add_proto_expert_info(e.short, string.format("TLV len %d, shorter than the %d bytes of the %s record",
                                                              len, rec.len, type_names[typ]))
    end
    local body = math.min(len, after)
    if body > 0 then
        local r = tree:add(bootvar, tvb(t + TLV_HDR_LEN, body), type_names[typ] .. " record")
        add_record(r, tvb, t + TLV_HDR_LEN, body, rec, response)
    end
    return typ
end

-- Opcodes 2779, 2754 and 2791: answers of one word, and the identifier lookup.
local function other(tvb, at, size, tree, opcode, response)
    if opcode == OPC_CLEAR_ALL then
        if not response then
            if size > 0 then tree:add_proto_expert_info(e.lengths, "A clear-all request carries no data") end
        elseif size < 4 then
            tree:add_proto_expert_info(e.short, "Shorter than the 4-byte status word")
        else
            add_status(tree, f.status, tvb(at, 4))
            if size > 4 then tree:add_proto_expert_info(e.lengths, "Longer than the 4-byte status word") end
        end
    elseif opcode == OPC_AUTOCOPY then
        if response then
            if size < 4 then tree:add_proto_expert_info(e.short, "Shorter than the 4-byte answer")
            else tree:add_le(f.value, tvb(at, 4)) end
        end
    elseif opcode == OPC_SWID then
        if not response then
            if size > 0 then tree:add(f.name, tvb(at, size)) else tree:add(f.name, tvb(at, 0), "") end
            if size == 0 or size > NAME_AREA - 1 then
                tree:add_proto_expert_info(e.lengths, "A variable name is 1 to 63 bytes")
            end
        elseif size < 4 then
            tree:add_proto_expert_info(e.short, "Shorter than the 4-byte status word")
        else
            add_status(tree, f.status, tvb(at, 4))
            if size > 4 then tree:add(f.swid, tvb(at + 4, size - 4)) else tree:add(f.swid, tvb(at, 4), "") end
        end
    end
end

function bootvar.dissector(tvb, pinfo, root)
    local n = tvb:len()
    pinfo.cols.protocol = "BOOTVAR"
    local tree = root:add(bootvar, tvb())
    if n < CAPTURE_HDR_LEN then
        tree:add_proto_expert_info(e.short, "A record shorter than its 32-byte capture header")
        pinfo.cols.info = "malformed record"
        return n
    end
    local hdr_len = tvb(2, 2):uint()
    if hdr_len < CAPTURE_HDR_LEN or hdr_len > n then
        tree:add_proto_expert_info(e.lengths, string.format("A capture header of %d bytes in a record of %d", hdr_len, n))
        pinfo.cols.info = "malformed record"
        return n
    end
    local cap = tree:add(bootvar, tvb(0, hdr_len), "Capture header")
    cap:add(f.direction, tvb(1, 1))
    cap:add(f.src_node, tvb(4, 4))
    cap:add(f.src_sap, tvb(8, 4))
    cap:add(f.dst_node, tvb(12, 4))
    cap:add(f.dst_sap, tvb(16, 4))
    cap:add(f.opcode, tvb(20, 4))
    cap:add(f.token, tvb(24, 4))
    cap:add(f.response, tvb(28, 2))
    local opcode, token = tvb(20, 4):uint(), tvb(24, 4):uint()
    local response = bit.band(tvb(28, 2):uint(), 1) == 1
    local errno = tvb(30, 2):uint()
    if errno ~= 0 then cap:add(f.send_error, tvb(30, 2)):add_proto_expert_info(e.not_sent) end

    local size = n - hdr_len
    local typ
    if opcode == OPC_BOOTVAR then
        typ = boot_variable(tvb, hdr_len, size, tree, response)
    else
        other(tvb, hdr_len, size, tree, opcode, response)
    end

    -- A reply answers the request of its opcode and token that went the
    -- other way between the same two queues.
    local requester = response and string.format("%d:%d", tvb(12, 4):uint(), tvb(16, 4):uint())
                               or string.format("%d:%d", tvb(4, 4):uint(), tvb(8, 4):uint())
    local responder = response and string.format("%d:%d", tvb(4, 4):uint(), tvb(8, 4):uint())
                               or string.format("%d:%d", tvb(12, 4):uint(), tvb(16, 4):uint())
    local key = string.format("%d/%d/%s/%s", opcode, token, requester, responder)
    if not pinfo.visited and token ~= 0 and errno == 0 then
        if not response then
            waiting[key] = { number = pinfo.number, time = pinfo.abs_ts }
        elseif waiting[key] then
            request_of[pinfo.number] = waiting[key]
            response_of[waiting[key].number] = pinfo.number
            waiting[key] = nil
        end
    end
    if response then
        local req = request_of[pinfo.number]
        if req then
            tree:add(f.request_in, req.number):set_generated()
            -- Captures keep microseconds: the difference is rounded to them.
            local us = math.floor((pinfo.abs_ts - req.time) * 1e6 + 0.5)
            tree:add(f.latency, NSTime.new(math.floor(us / 1e6), (us % 1000000) * 1000)):set_generated()
        else
            tree:add_proto_expert_info(e.no_request)
        end
    elseif response_of[pinfo.number] then
        tree:add(f.response_in, response_of[pinfo.number]):set_generated()
    end

    local what = opcodes[opcode] or string.format("opcode %d", opcode)
    if typ and type_names[typ] then what = type_names[typ] end
    pinfo.cols.info = string.format("%s %s token=0x%08X%s", what, response and "reply" or "request", token,
                                    errno ~= 0 and string.format(" (not sent: errno %d)", errno) or "")
    return n
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, bootvar)
