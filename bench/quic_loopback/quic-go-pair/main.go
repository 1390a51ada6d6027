// The peer figure of the datagram benchmark: one quic-go connection over loopback, the server
// sending datagrams of SIZE bytes to the client for SECONDS, as the host does to the viewer in
// the benchmark beside it. Prints one line:
//
//	mbit <received Mbit/s> sent <datagrams> got <datagrams>
//	error <text>           (and exit status 1)
package main

import (
	"context"
	"crypto/tls"
	"fmt"
	"os"
	"strconv"
	"sync/atomic"
	"time"

	quic "github.com/lucas-clemente/quic-go"

	selfsigned "../../../tests/support/go/selfsigned"
)

func fail(format string, args ...interface{}) {
	fmt.Printf("error "+format+"\n", args...)
	os.Exit(1)
}

func selfSigned() tls.Certificate {
	cert, err := selfsigned.Certificate("host")
	if err != nil {
		fail("certificate: %v", err)
	}
	return cert
}

func main() {
	seconds, size := 3.0, 1200
	if len(os.Args) > 1 {
		seconds, _ = strconv.ParseFloat(os.Args[1], 64)
	}
	if len(os.Args) > 2 {
		size, _ = strconv.Atoi(os.Args[2])
	}
	const alpn = "zv-bench"
	qconf := &quic.Config{EnableDatagrams: true, HandshakeIdleTimeout: 5 * time.Second,
		MaxIdleTimeout: 10 * time.Second}
	ln, err := quic.ListenAddr("127.0.0.1:0", &tls.Config{
		Certificates: []tls.Certificate{selfSigned()},
		NextProtos:   []string{alpn},
		MinVersion:   tls.VersionTLS13,
	}, qconf)
	if err != nil {
		fail("listen: %v", err)
	}
	accepted := make(chan quic.Connection, 1)
	go func() {
		c, err := ln.Accept(context.Background())
		if err != nil {
			fail("accept: %v", err)
		}
		accepted <- c
	}()
	client, err := quic.DialAddr(ln.Addr().String(), &tls.Config{
		InsecureSkipVerify: true, // a throwaway certificate of this process
		NextProtos:         []string{alpn},
		MinVersion:         tls.VersionTLS13,
	}, qconf)
	if err != nil {
		fail("dial: %v", err)
	}
	server := <-accepted

	var got atomic.Uint64
	go func() {
		for {
			m, err := client.ReceiveMessage()
			if err != nil {
				return
			}
			if len(m) == size {
				got.Add(1)
			}
		}
	}()
	payload := make([]byte, size)
	for i := range payload {
		payload[i] = 0x5A
	}
	sent := uint64(0)
	start := time.Now()
	end := start.Add(time.Duration(seconds * float64(time.Second)))
	for time.Now().Before(end) {
		if err := server.SendMessage(payload); err != nil {
			fail("send: %v", err)
		}
		sent++
	}
	elapsed := time.Since(start).Seconds()
	time.Sleep(300 * time.Millisecond)
	n := got.Load()
	fmt.Printf("mbit %.1f sent %d got %d\n", float64(n)*float64(size)*8/elapsed/1e6, sent, n)
	client.CloseWithError(0, "")
	server.CloseWithError(0, "")
}
