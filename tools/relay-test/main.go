// zv-relay-test: a relay server for tests of the host's relay code. It speaks the relay
// protocol "zv-relay/1" on a raw UDP port and, unless switched off, on a QUIC port (QUIC
// datagrams), binds the two slots of a session with their tickets, forwards DATA between
// them, answers ECHO, takes signed REBINDs and closes legs that stay unbound with code 3.
//
// Tickets are this tool's own 88-byte format (all integers little-endian):
//
//	0..16  session id (also the key covered by every REBIND signature)
//	16     slot (0 initiator, 1 host)
//	17..21 expiry, u32 Unix seconds
//	21..24 zero
//	24..56 holder's Ed25519 public key
//	56..88 HMAC-SHA-256 of bytes 0..56 under the key in -key-file
//
// `zv-relay-test ticket KEYFILE SESSION_HEX SLOT HOLDER_HEX EXPIRY` prints one ticket in hex.
//
// Knobs, on the command line and as lines sent in UDP datagrams to the control port (each
// answered "ok" or "error <text>"):
//
//	refuse <reason>|off    answer every BIND with CLOSE(reason): BadTicket, Expired, ...
//	drop-acks <n>          drop the next n BIND_ACKs
//	silence <slot>|off     send nothing to this slot
//	echo on|off            answer ECHO or not
//	max-kbps <n>           forward at most n kbit/s per direction (0: no limit), and say so
//	unbound-ms <n>         close a QUIC leg that carries no binding after n ms with code 3
//	counts all             answer "ok" and the DATA frames forwarded from each slot so far,
//	                       path probes apart: "ok quic0=N quic1=N probes0=N probes1=N"
//
// Events go to standard output, one per line, for tests to wait on:
//
//	listening udp=A quic=A|none control=A
//	bound slot=N route=udp|quic from=A tag=T peer=0|1
//	refused slot=N reason=R
//	ack-dropped slot=N
//	data-first slot=N len=L      (first DATA forwarded from this slot; also on every new
//	                              largest length: data-max slot=N len=L; frames of more
//	                              than 1208 bytes are not passed to a QUIC leg)
//	echo route=udp|quic from=A
//	rebind slot=N seq=S route=udp|quic from=A
//	rebind-refused slot=N seq=S why=W
//	close slot=N
//	leg-closed-unbound from=A
package main

import (
	"bufio"
	"context"
	"crypto/ed25519"
	"crypto/hmac"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"

	selfsigned "../../tests/support/go/selfsigned"
)

const (
	magic       = 0xA1
	tBind       = 0
	tBindAck    = 1
	tData       = 2
	tClose      = 3
	tEcho       = 4
	tEchoReply  = 5
	tRebind     = 6
	ticketLen   = 88
	bindLen     = 192
	rebindLen   = 112
	echoLen     = 64
	bindLabel   = "zv-relay/bind/v1"
	rebindLabel = "zv-relay/rebind/v1"
)

var reasons = map[string]byte{"Normal": 0, "BadTicket": 1, "Expired": 2, "BadIdentity": 3,
	"SlotTaken": 4, "IpLimit": 5, "Quota": 6, "Ttl": 7, "PeerClosed": 8}

var out = bufio.NewWriter(os.Stdout)
var outMu sync.Mutex

func event(format string, args ...interface{}) {
	outMu.Lock()
	fmt.Fprintf(out, format+"\n", args...)
	out.Flush()
	outMu.Unlock()
}

// A route back to one slot's holder: a UDP source or a QUIC leg.
type route struct {
	udp *net.UDPAddr
	leg quic.Connection
	q   chan []byte // frames waiting for the leg
}

// The largest frame a leg carries: a relayed 1200-byte packet and its header.
const legMaxFrame = 1208

func (r *route) String() string {
	if r.udp != nil {
		return r.udp.String()
	}
	return r.leg.RemoteAddr().String()
}

func (r *route) same(o *route) bool {
	if r == nil || o == nil {
		return false
	}
	if r.udp != nil && o.udp != nil {
		return r.udp.String() == o.udp.String()
	}
	return r.leg != nil && r.leg == o.leg
}

type slotState struct {
	holder  ed25519.PublicKey
	to      *route
	lastSeq uint64
	maxLen  int
	// DATA frames forwarded from this slot: path probes, and everything else
	probes, other uint64
	// token bucket of the forwarding limit, bytes
	tokens float64
	at     time.Time
}

type session struct {
	id    [16]byte
	tag   uint32
	slots [2]*slotState
}

type relay struct {
	mu        sync.Mutex
	key       []byte
	udp       *net.UDPConn
	sessions  map[[16]byte]*session
	byTag     map[uint32]*session
	refuse    int // -1 none
	dropAcks  int
	silence   int // -1 none
	echo      bool
	maxKbps   uint32
	unboundMs int
	legs      map[quic.Connection]bool // bound legs
}

func (r *relay) send(to *route, frame []byte) {
	if to == nil {
		return
	}
	if to.udp != nil {
		r.udp.WriteToUDP(frame, to.udp)
		return
	}
	// quic-go's send waits until the frame is packed; a queue per leg keeps the relay from
	// waiting on one slow leg, and what does not fit a leg's packet is dropped.
	if len(frame) > legMaxFrame {
		return
	}
	select {
	case to.q <- frame:
	default:
	}
}

func header(typ, slot, flags byte, tag uint32, bodyLen int) []byte {
	f := make([]byte, 8, 8+bodyLen)
	f[0], f[1], f[2], f[3] = magic, typ, slot, flags
	binary.LittleEndian.PutUint32(f[4:], tag)
	return f
}

func closeFrame(slot byte, tag uint32, reason byte) []byte {
	return append(header(tClose, slot, 0, tag, 1), reason)
}

func (r *relay) checkTicket(t []byte, slot byte, key ed25519.PublicKey) (byte, bool) {
	mac := hmac.New(sha256.New, r.key)
	mac.Write(t[:56])
	if !hmac.Equal(mac.Sum(nil), t[56:88]) || t[16] != slot {
		return reasons["BadTicket"], false
	}
	if int64(binary.LittleEndian.Uint32(t[17:21])) < time.Now().Unix() {
		return reasons["Expired"], false
	}
	if !ed25519.PublicKey(t[24:56]).Equal(key) {
		return reasons["BadIdentity"], false
	}
	return 0, true
}

func (r *relay) onBind(f []byte, from *route, routeName string) {
	slot := f[2]
	if len(f) != bindLen || slot > 1 {
		return
	}
	ticket, key, sig := f[8:96], ed25519.PublicKey(f[96:128]), f[128:192]
	r.mu.Lock()
	defer r.mu.Unlock()
	refuse := func(reason byte) {
		name := "Other"
		for n, v := range reasons {
			if v == reason {
				name = n
			}
		}
		event("refused slot=%d reason=%s", slot, name)
		r.send(from, closeFrame(slot, 0, reason))
	}
	if r.refuse >= 0 {
		refuse(byte(r.refuse))
		return
	}
	signed := append([]byte(bindLabel), ticket...)
	if !ed25519.Verify(key, signed, sig) {
		refuse(reasons["BadIdentity"])
		return
	}
	if reason, ok := r.checkTicket(ticket, slot, key); !ok {
		refuse(reason)
		return
	}
	var id [16]byte
	copy(id[:], ticket[:16])
	s := r.sessions[id]
	if s == nil {
		s = &session{id: id}
		for s.tag == 0 || r.byTag[s.tag] != nil {
			var b [4]byte
			rand.Read(b[:])
			s.tag = binary.LittleEndian.Uint32(b[:])
		}
		r.sessions[id] = s
		r.byTag[s.tag] = s
	}
	cur := s.slots[slot]
	if cur != nil && cur.to != nil && !cur.to.same(from) {
		refuse(reasons["SlotTaken"])
		return
	}
	if cur == nil {
		cur = &slotState{at: time.Now()}
		s.slots[slot] = cur
	}
	cur.holder, cur.to = key, from
	if from.leg != nil {
		r.legs[from.leg] = true
	}
	other := s.slots[1-slot]
	peer := other != nil && other.to != nil
	event("bound slot=%d route=%s from=%s tag=%d peer=%d", slot, routeName, from, s.tag, b2i(peer))
	r.ackLocked(s, slot, peer)
	if peer {
		// The other side hears that its peer is bound now.
		r.ackLocked(s, 1-slot, true)
	}
}

func b2i(b bool) int {
	if b {
		return 1
	}
	return 0
}

func (r *relay) ackLocked(s *session, slot byte, peer bool) {
	if r.dropAcks > 0 {
		r.dropAcks--
		event("ack-dropped slot=%d", slot)
		return
	}
	if r.silence == int(slot) {
		return
	}
	f := header(tBindAck, slot, 0, s.tag, 9)
	f = binary.LittleEndian.AppendUint32(f, s.tag)
	f = append(f, byte(b2i(peer)))
	f = binary.LittleEndian.AppendUint32(f, r.maxKbps)
	r.send(s.slots[slot].to, f)
}

func (r *relay) onData(f []byte, from *route) {
	slot := f[2]
	r.mu.Lock()
	defer r.mu.Unlock()
	s := r.byTag[binary.LittleEndian.Uint32(f[4:8])]
	if s == nil || slot > 1 || s.slots[slot] == nil || !s.slots[slot].to.same(from) {
		return
	}
	me, other := s.slots[slot], s.slots[1-slot]
	if other == nil || other.to == nil || r.silence == int(1-slot) {
		return
	}
	if r.maxKbps > 0 {
		now := time.Now()
		rate := float64(r.maxKbps) * 1000 / 8
		me.tokens += now.Sub(me.at).Seconds() * rate
		if me.tokens > rate/4 {
			me.tokens = rate / 4
		}
		me.at = now
		if me.tokens < float64(len(f)) {
			return
		}
		me.tokens -= float64(len(f))
	}
	if me.maxLen == 0 {
		event("data-first slot=%d len=%d", slot, len(f)-8)
	}
	if len(f)-8 > me.maxLen {
		if me.maxLen != 0 {
			event("data-max slot=%d len=%d", slot, len(f)-8)
		}
		me.maxLen = len(f) - 8
	}
	if isProbe(f[8:]) {
		me.probes++
	} else {
		me.other++
	}
	r.send(other.to, f)
}

// A path probe by its shape: 1200 or 64 bytes, kind 8 or 9, then "zvP".
func isProbe(p []byte) bool {
	return (len(p) == 1200 || len(p) == 64) && (p[0] == 8 || p[0] == 9) && string(p[1:4]) == "zvP"
}

// What "counts" answers: the forwarded DATA frames of every session's slots.
func (r *relay) counts() string {
	r.mu.Lock()
	defer r.mu.Unlock()
	var other, probes [2]uint64
	for _, s := range r.sessions {
		for i, sl := range s.slots {
			if sl != nil {
				other[i] += sl.other
				probes[i] += sl.probes
			}
		}
	}
	return fmt.Sprintf("ok quic0=%d quic1=%d probes0=%d probes1=%d", other[0], other[1], probes[0],
		probes[1])
}

func (r *relay) onEcho(f []byte, from *route, routeName string) {
	r.mu.Lock()
	on := r.echo
	r.mu.Unlock()
	if len(f) != echoLen || !on {
		return
	}
	event("echo route=%s from=%s", routeName, from)
	var addr *net.UDPAddr
	if from.udp != nil {
		addr = from.udp
	} else {
		addr, _ = from.leg.RemoteAddr().(*net.UDPAddr)
	}
	rep := header(tEchoReply, 0, 0, 0, 56)
	rep = append(rep, f[8:16]...)
	a := make([]byte, 19)
	binary.LittleEndian.PutUint16(a[1:], uint16(addr.Port))
	if ip4 := addr.IP.To4(); ip4 != nil {
		a[0] = 4
		copy(a[3:], ip4)
	} else {
		a[0] = 6
		copy(a[3:], addr.IP.To16())
	}
	rep = append(rep, a...)
	rep = append(rep, make([]byte, 29)...)
	r.send(from, rep)
}

func (r *relay) onRebind(f []byte, from *route, routeName string) {
	if len(f) != rebindLen {
		return
	}
	slot, tag := f[2], binary.LittleEndian.Uint32(f[4:8])
	seq := binary.LittleEndian.Uint64(f[40:48])
	r.mu.Lock()
	defer r.mu.Unlock()
	s := r.byTag[tag]
	if s == nil || slot > 1 || s.slots[slot] == nil {
		event("rebind-refused slot=%d seq=%d why=unknown", slot, seq)
		return
	}
	st := s.slots[slot]
	if !ed25519.PublicKey(f[8:40]).Equal(st.holder) {
		event("rebind-refused slot=%d seq=%d why=key", slot, seq)
		return
	}
	signed := append([]byte(rebindLabel), s.id[:]...)
	signed = append(signed, slot)
	signed = append(signed, f[4:8]...)
	signed = append(signed, f[40:48]...)
	if !ed25519.Verify(st.holder, signed, f[48:112]) {
		event("rebind-refused slot=%d seq=%d why=signature", slot, seq)
		return
	}
	if seq <= st.lastSeq {
		event("rebind-refused slot=%d seq=%d why=sequence", slot, seq)
		return
	}
	st.lastSeq = seq
	st.to = from
	if from.leg != nil {
		r.legs[from.leg] = true
	}
	event("rebind slot=%d seq=%d route=%s from=%s", slot, seq, routeName, from)
	other := s.slots[1-slot]
	r.ackLocked(s, slot, other != nil && other.to != nil)
}

func (r *relay) onClose(f []byte, from *route) {
	slot, tag := f[2], binary.LittleEndian.Uint32(f[4:8])
	r.mu.Lock()
	defer r.mu.Unlock()
	s := r.byTag[tag]
	if s == nil || slot > 1 || s.slots[slot] == nil || !s.slots[slot].to.same(from) {
		return
	}
	event("close slot=%d", slot)
	s.slots[slot].to = nil
	if other := s.slots[1-slot]; other != nil && other.to != nil {
		r.send(other.to, closeFrame(1-slot, s.tag, reasons["PeerClosed"]))
	}
	delete(r.byTag, s.tag)
	delete(r.sessions, s.id)
}

func (r *relay) frame(f []byte, from *route, routeName string) {
	if len(f) < 8 || f[0] != magic {
		return
	}
	switch f[1] {
	case tBind:
		r.onBind(f, from, routeName)
	case tData:
		r.onData(f, from)
	case tEcho:
		r.onEcho(f, from, routeName)
	case tRebind:
		r.onRebind(f, from, routeName)
	case tClose:
		r.onClose(f, from)
	}
}

func (r *relay) serveUDP() {
	buf := make([]byte, 65536)
	for {
		n, from, err := r.udp.ReadFromUDP(buf)
		if err != nil {
			if errors.Is(err, net.ErrClosed) {
				return
			}
			continue
		}
		f := append([]byte(nil), buf[:n]...)
		r.frame(f, &route{udp: from}, "udp")
	}
}

func (r *relay) serveLeg(c quic.Connection) {
	rt := &route{leg: c, q: make(chan []byte, 1024)}
	go func() {
		for {
			select {
			case f := <-rt.q:
				if c.SendMessage(f) != nil {
					return
				}
			case <-c.Context().Done():
				return
			}
		}
	}()
	r.mu.Lock()
	wait := time.Duration(r.unboundMs) * time.Millisecond
	r.mu.Unlock()
	if wait > 0 {
		time.AfterFunc(wait, func() {
			r.mu.Lock()
			bound := r.legs[c]
			r.mu.Unlock()
			if !bound {
				event("leg-closed-unbound from=%s", c.RemoteAddr())
				c.CloseWithError(3, "unbound")
			}
		})
	}
	for {
		m, err := c.ReceiveMessage()
		if err != nil {
			r.mu.Lock()
			delete(r.legs, c)
			r.mu.Unlock()
			return
		}
		r.frame(m, rt, "quic")
	}
}

func selfSigned() tls.Certificate {
	cert, err := selfsigned.Certificate("relay", "relay.test")
	if err != nil {
		fmt.Fprintln(os.Stderr, "certificate:", err)
		os.Exit(1)
	}
	return cert
}

func (r *relay) control(line string) error {
	f := strings.Fields(line)
	if len(f) != 2 {
		return fmt.Errorf("want: knob value")
	}
	r.mu.Lock()
	defer r.mu.Unlock()
	num := func() (int, error) { return strconv.Atoi(f[1]) }
	switch f[0] {
	case "refuse":
		if f[1] == "off" {
			r.refuse = -1
			return nil
		}
		v, ok := reasons[f[1]]
		if !ok {
			n, err := num()
			if err != nil {
				return fmt.Errorf("unknown reason %s", f[1])
			}
			v = byte(n)
		}
		r.refuse = int(v)
	case "drop-acks":
		n, err := num()
		if err != nil {
			return err
		}
		r.dropAcks = n
	case "silence":
		if f[1] == "off" {
			r.silence = -1
			return nil
		}
		n, err := num()
		if err != nil {
			return err
		}
		r.silence = n
	case "echo":
		r.echo = f[1] == "on"
	case "max-kbps":
		n, err := num()
		if err != nil {
			return err
		}
		r.maxKbps = uint32(n)
	case "unbound-ms":
		n, err := num()
		if err != nil {
			return err
		}
		r.unboundMs = n
	default:
		return fmt.Errorf("unknown knob %s", f[0])
	}
	return nil
}

func ticketCommand(args []string) {
	if len(args) != 5 {
		fmt.Fprintln(os.Stderr, "usage: zv-relay-test ticket KEYFILE SESSION_HEX SLOT HOLDER_HEX EXPIRY")
		os.Exit(2)
	}
	key, err := os.ReadFile(args[0])
	id, err2 := hex.DecodeString(args[1])
	slot, err3 := strconv.Atoi(args[2])
	holder, err4 := hex.DecodeString(args[3])
	exp, err5 := strconv.ParseUint(args[4], 10, 32)
	if err != nil || err2 != nil || err3 != nil || err4 != nil || err5 != nil || len(id) != 16 || len(holder) != 32 {
		fmt.Fprintln(os.Stderr, "bad arguments")
		os.Exit(2)
	}
	t := make([]byte, 56, 88)
	copy(t, id)
	t[16] = byte(slot)
	binary.LittleEndian.PutUint32(t[17:], uint32(exp))
	copy(t[24:], holder)
	mac := hmac.New(sha256.New, key)
	mac.Write(t)
	fmt.Println(hex.EncodeToString(mac.Sum(t)))
}

func main() {
	if len(os.Args) > 1 && os.Args[1] == "ticket" {
		ticketCommand(os.Args[2:])
		return
	}
	udpAddr := flag.String("udp", "127.0.0.1:0", "UDP port of the relay")
	quicAddr := flag.String("quic", "127.0.0.1:0", "QUIC port of the relay")
	noQuic := flag.Bool("no-quic", false, "offer no QUIC port")
	alpn := flag.String("alpn", "zv-relay/1", "ALPN protocol of the QUIC port")
	ctlAddr := flag.String("control", "127.0.0.1:0", "UDP control port")
	keyFile := flag.String("key-file", "", "HMAC key of the tickets")
	refuse := flag.String("refuse", "off", "refuse every BIND with this reason")
	dropAcks := flag.Int("drop-acks", 0, "drop this many BIND_ACKs")
	silence := flag.String("silence", "off", "send nothing to this slot")
	noEcho := flag.Bool("no-echo", false, "answer no ECHO")
	maxKbps := flag.Int("max-kbps", 0, "forwarding limit per direction")
	unboundMs := flag.Int("unbound-ms", 3000, "close unbound QUIC legs after this many ms")
	flag.Parse()
	key, err := os.ReadFile(*keyFile)
	if err != nil {
		fmt.Fprintln(os.Stderr, "key file:", err)
		os.Exit(2)
	}
	r := &relay{key: key, sessions: map[[16]byte]*session{}, byTag: map[uint32]*session{},
		refuse: -1, silence: -1, echo: !*noEcho, legs: map[quic.Connection]bool{}}
	for _, kv := range [][2]string{{"refuse", *refuse}, {"drop-acks", strconv.Itoa(*dropAcks)},
		{"silence", *silence}, {"max-kbps", strconv.Itoa(*maxKbps)},
		{"unbound-ms", strconv.Itoa(*unboundMs)}} {
		if err := r.control(kv[0] + " " + kv[1]); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
	}
	ua, err := net.ResolveUDPAddr("udp", *udpAddr)
	if err == nil {
		r.udp, err = net.ListenUDP("udp", ua)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "udp:", err)
		os.Exit(1)
	}
	quicName := "none"
	if !*noQuic {
		tc := &tls.Config{Certificates: []tls.Certificate{selfSigned()}, NextProtos: []string{*alpn},
			MinVersion: tls.VersionTLS13}
		ln, err := quic.ListenAddr(*quicAddr, tc, &quic.Config{EnableDatagrams: true,
			MaxIdleTimeout: 30 * time.Second})
		if err != nil {
			fmt.Fprintln(os.Stderr, "quic:", err)
			os.Exit(1)
		}
		quicName = ln.Addr().String()
		go func() {
			for {
				c, err := ln.Accept(context.Background())
				if err != nil {
					return
				}
				go r.serveLeg(c)
			}
		}()
	}
	ca, _ := net.ResolveUDPAddr("udp", *ctlAddr)
	ctl, err := net.ListenUDP("udp", ca)
	if err != nil {
		fmt.Fprintln(os.Stderr, "control:", err)
		os.Exit(1)
	}
	go func() {
		buf := make([]byte, 1500)
		for {
			n, from, err := ctl.ReadFromUDP(buf)
			if err != nil {
				return
			}
			reply := "ok"
			if line := strings.TrimSpace(string(buf[:n])); line == "counts all" {
				reply = r.counts()
			} else if err := r.control(line); err != nil {
				reply = "error " + err.Error()
			}
			ctl.WriteToUDP([]byte(reply), from)
		}
	}()
	event("listening udp=%s quic=%s control=%s", r.udp.LocalAddr(), quicName, ctl.LocalAddr())
	r.serveUDP()
}
