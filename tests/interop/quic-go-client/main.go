// An independent QUIC client (quic-go) for interoperability tests of the host endpoint.
// It presents a fresh self-signed Ed25519 certificate, offers one ALPN protocol, echoes
// a bidirectional stream and exchanges datagrams, printing one line per fact:
//
//	alpn <protocol>
//	server-spki <hex of the server certificate's SubjectPublicKeyInfo>
//	echo ok <bytes> | echo mismatch ...
//	dgram <text>           (each datagram received from the server)
//	error <text>           (and exit status 1)
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/hex"
	"fmt"
	"io"
	"os"
	"strconv"
	"time"

	quic "github.com/lucas-clemente/quic-go"

	selfsigned "../../support/go/selfsigned"
)

func fail(format string, args ...interface{}) {
	fmt.Printf("error "+format+"\n", args...)
	os.Exit(1)
}

func main() {
	if len(os.Args) < 3 {
		fail("usage: quic-go-client ADDR ALPN [STREAM_BYTES] [DATAGRAMS] [NO_CERT]")
	}
	addr, alpn := os.Args[1], os.Args[2]
	size, count := 100000, 5
	if len(os.Args) > 3 {
		size, _ = strconv.Atoi(os.Args[3])
	}
	if len(os.Args) > 4 {
		count, _ = strconv.Atoi(os.Args[4])
	}
	noCert := len(os.Args) > 5 && os.Args[5] == "nocert"

	cert, err := selfsigned.Certificate("viewer")
	if err != nil {
		fail("certificate: %v", err)
	}
	serverSpki := ""
	conf := &tls.Config{
		InsecureSkipVerify: true, // the host is trusted by its key, checked by the caller
		NextProtos:         []string{alpn},
		MinVersion:         tls.VersionTLS13,
		VerifyPeerCertificate: func(raw [][]byte, _ [][]*x509.Certificate) error {
			c, err := x509.ParseCertificate(raw[0])
			if err != nil {
				return err
			}
			serverSpki = hex.EncodeToString(c.RawSubjectPublicKeyInfo)
			return nil
		},
	}
	if !noCert {
		conf.Certificates = []tls.Certificate{cert}
	}
	qconf := &quic.Config{EnableDatagrams: true, HandshakeIdleTimeout: 5 * time.Second, MaxIdleTimeout: 10 * time.Second}
	conn, err := quic.DialAddr(addr, conf, qconf)
	if err != nil {
		fail("dial: %v", err)
	}
	state := conn.ConnectionState()
	fmt.Printf("alpn %s\n", state.TLS.NegotiatedProtocol)
	fmt.Printf("server-spki %s\n", serverSpki)

	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	stream, err := conn.OpenStreamSync(ctx)
	if err != nil {
		fail("open stream: %v", err)
	}
	payload := make([]byte, size)
	for i := range payload {
		payload[i] = byte(i*7 + 3)
	}
	go func() {
		stream.Write(payload)
		stream.Close()
	}()
	echo, err := io.ReadAll(stream)
	if err != nil {
		fail("read echo: %v", err)
	}
	if bytes.Equal(echo, payload) {
		fmt.Printf("echo ok %d\n", len(echo))
	} else {
		fmt.Printf("echo mismatch %d of %d\n", len(echo), len(payload))
	}

	for i := 0; i < count; i++ {
		if err := conn.SendMessage([]byte(fmt.Sprintf("ping-%d", i))); err != nil {
			fail("send datagram: %v", err)
		}
		msg, err := conn.ReceiveMessage()
		if err != nil {
			fail("receive datagram: %v", err)
		}
		fmt.Printf("dgram %s\n", msg)
	}
	conn.CloseWithError(0, "done")
}
