// zv-https-test-server: the local HTTPS server of the updater and codec download tests
// (shipped nowhere). It listens on 127.0.0.1 only, with TLS under a test CA of its own, and
// on a plain-http port beside it; it serves the files of a folder with byte ranges through
// Go's own http.ServeContent, and scripted routes for what real servers get wrong.
//
//	zv-https-test-server -dir FILES -state STATE [-routes ROUTES.json]
//
// Into STATE it writes ca.pem (the CA to trust), ready.json ({"https": "127.0.0.1:P",
// "http": "127.0.0.1:Q"}, once both listen) and requests.log (one JSON line per request, at
// its start: listener, method, path, query, range, user_agent).
//
// ROUTES.json is a list of routes, read again whenever its content changes (use counts then
// start over). The first route whose path equals the request's path (and that has uses left)
// answers it, else the folder:
//
//	{"path": "/a", "times": 1}          only the first request(s) to this path
//	{"status": 404, "body": "…"}        a plain answer
//	{"status": 302, "location": "…"}    a redirect (absolute, relative, http://…); no
//	                                    "location" member sends none
//	{"redirects": 5, "to": "/f"}        5 redirects (/a → /a?hop=1 → … → /f)
//	{"file": "x.run", …}                a file of the folder, with these changes:
//	  "ignore_range": true              answers 200 with the whole file whatever is asked
//	  "range_from": 10                  answers a range with 206 from byte 10 instead
//	  "partial_always": true            … and a request without a range too
//	  "extra_bytes": 100                100 bytes more than the file (and announced)
//	  "trickle_bytes": 10, "trickle_ms": 50   10 bytes every 50 ms
//	  "stall_after": 1000               silent after 1000 bytes until the client leaves
//	  "cut_after": 1000                 the connection cut after 1000 bytes
package main

import (
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/json"
	"encoding/pem"
	"flag"
	"fmt"
	"log"
	"math/big"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"time"
)

type route struct {
	Path          string  `json:"path"`
	Times         int     `json:"times"`
	Status        int     `json:"status"`
	Body          string  `json:"body"`
	Location      *string `json:"location"`
	Redirects     int     `json:"redirects"`
	To            string  `json:"to"`
	File          string  `json:"file"`
	IgnoreRange   bool    `json:"ignore_range"`
	RangeFrom     *int64  `json:"range_from"`
	PartialAlways bool    `json:"partial_always"`
	ExtraBytes    int64   `json:"extra_bytes"`
	TrickleBytes  int64   `json:"trickle_bytes"`
	TrickleMs     int     `json:"trickle_ms"`
	StallAfter    *int64  `json:"stall_after"`
	CutAfter      *int64  `json:"cut_after"`
}

type server struct {
	dir        string
	routesFile string

	mu       sync.Mutex
	routes   []route
	used     []int
	text     []byte
	logFile  *os.File
	logMutex sync.Mutex
}

func (s *server) reloadLocked() {
	if s.routesFile == "" {
		return
	}
	data, err := os.ReadFile(s.routesFile)
	if err != nil || string(data) == string(s.text) {
		return
	}
	var routes []route
	if err := json.Unmarshal(data, &routes); err != nil {
		log.Printf("routes: %v", err)
		return
	}
	s.routes = routes
	s.used = make([]int, len(routes))
	s.text = data
}

// The route that answers a path, counting its use.
func (s *server) match(path string) *route {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.reloadLocked()
	for i := range s.routes {
		r := &s.routes[i]
		if r.Path != path || (r.Times > 0 && s.used[i] >= r.Times) {
			continue
		}
		s.used[i]++
		copy := *r
		return &copy
	}
	return nil
}

func (s *server) logRequest(listener string, r *http.Request) {
	line, _ := json.Marshal(map[string]string{
		"listener":   listener,
		"method":     r.Method,
		"path":       r.URL.Path,
		"query":      r.URL.RawQuery,
		"range":      r.Header.Get("Range"),
		"user_agent": r.Header.Get("User-Agent"),
	})
	s.logMutex.Lock()
	defer s.logMutex.Unlock()
	s.logFile.Write(append(line, '\n'))
}

// The file of the folder that a name gives (no folders, nothing outside it).
func (s *server) file(name string) (*os.File, error) {
	clean := filepath.Base(filepath.Clean("/" + name))
	return os.Open(filepath.Join(s.dir, clean))
}

func (s *server) handler(listener string) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		s.logRequest(listener, r)
		rt := s.match(r.URL.Path)
		if rt == nil {
			s.serveFile(w, r, strings.TrimPrefix(r.URL.Path, "/"))
			return
		}
		switch {
		case rt.Redirects > 0:
			hop, _ := strconv.Atoi(r.URL.Query().Get("hop"))
			next := rt.To
			if hop+1 < rt.Redirects {
				next = fmt.Sprintf("%s?hop=%d", rt.Path, hop+1)
			}
			w.Header().Set("Location", next)
			w.WriteHeader(http.StatusFound)
		case rt.File != "":
			s.serveScripted(w, r, rt)
		default:
			if rt.Location != nil {
				w.Header().Set("Location", *rt.Location)
			}
			status := rt.Status
			if status == 0 {
				status = http.StatusOK
			}
			w.Header().Set("Content-Length", strconv.Itoa(len(rt.Body)))
			w.WriteHeader(status)
			w.Write([]byte(rt.Body))
		}
	})
}

func (s *server) serveFile(w http.ResponseWriter, r *http.Request, name string) {
	f, err := s.file(name)
	if err != nil {
		http.NotFound(w, r)
		return
	}
	defer f.Close()
	info, err := f.Stat()
	if err != nil || info.IsDir() {
		http.NotFound(w, r)
		return
	}
	http.ServeContent(w, r, info.Name(), info.ModTime(), f)
}

// The first byte of an open-ended range ("bytes=N-"), or -1.
func rangeStart(r *http.Request) int64 {
	v := r.Header.Get("Range")
	if !strings.HasPrefix(v, "bytes=") || !strings.HasSuffix(v, "-") {
		return -1
	}
	n, err := strconv.ParseInt(strings.TrimSuffix(strings.TrimPrefix(v, "bytes="), "-"), 10, 64)
	if err != nil {
		return -1
	}
	return n
}

func (s *server) serveScripted(w http.ResponseWriter, r *http.Request, rt *route) {
	f, err := s.file(rt.File)
	if err != nil {
		http.NotFound(w, r)
		return
	}
	data, err := readAll(f)
	f.Close()
	if err != nil {
		http.Error(w, err.Error(), http.StatusInternalServerError)
		return
	}
	for i := int64(0); i < rt.ExtraBytes; i++ {
		data = append(data, 'X')
	}
	total := int64(len(data))
	start := rangeStart(r)
	if rt.IgnoreRange {
		start = -1
	}
	if (start >= 0 || rt.PartialAlways) && rt.RangeFrom != nil {
		start = *rt.RangeFrom
	}
	if start > total {
		w.WriteHeader(http.StatusRequestedRangeNotSatisfiable)
		return
	}
	body := data
	status := http.StatusOK
	if start >= 0 {
		body = data[start:]
		status = http.StatusPartialContent
		w.Header().Set("Content-Range", fmt.Sprintf("bytes %d-%d/%d", start, total-1, total))
	}
	w.Header().Set("Content-Type", "application/octet-stream")
	w.Header().Set("Content-Length", strconv.FormatInt(int64(len(body)), 10))
	w.WriteHeader(status)
	flusher, _ := w.(http.Flusher)
	piece := int64(len(body))
	if rt.TrickleBytes > 0 {
		piece = rt.TrickleBytes
	}
	var sent int64
	for sent < int64(len(body)) {
		n := piece
		if left := int64(len(body)) - sent; n > left {
			n = left
		}
		if rt.StallAfter != nil && sent+n > *rt.StallAfter {
			n = *rt.StallAfter - sent
		}
		if rt.CutAfter != nil && sent+n > *rt.CutAfter {
			n = *rt.CutAfter - sent
		}
		if n > 0 {
			if _, err := w.Write(body[sent : sent+n]); err != nil {
				return
			}
			sent += n
			if flusher != nil {
				flusher.Flush()
			}
		}
		if rt.CutAfter != nil && sent >= *rt.CutAfter {
			panic(http.ErrAbortHandler)
		}
		if rt.StallAfter != nil && sent >= *rt.StallAfter {
			select {
			case <-r.Context().Done():
			case <-time.After(2 * time.Minute):
			}
			return
		}
		if rt.TrickleBytes > 0 && sent < int64(len(body)) {
			select {
			case <-r.Context().Done():
				return
			case <-time.After(time.Duration(rt.TrickleMs) * time.Millisecond):
			}
		}
	}
}

func readAll(f *os.File) ([]byte, error) {
	info, err := f.Stat()
	if err != nil {
		return nil, err
	}
	data := make([]byte, info.Size())
	_, err = f.ReadAt(data, 0)
	if err != nil && info.Size() > 0 {
		return nil, err
	}
	return data, nil
}

// A test CA and a certificate for 127.0.0.1 and localhost signed by it.
func makeCertificates(caPath string) (tls.Certificate, error) {
	caKey, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, err
	}
	now := time.Now()
	caTmpl := &x509.Certificate{
		SerialNumber:          big.NewInt(1),
		Subject:               pkix.Name{CommonName: "zv test CA"},
		NotBefore:             now.Add(-time.Hour),
		NotAfter:              now.Add(24 * time.Hour),
		IsCA:                  true,
		BasicConstraintsValid: true,
		KeyUsage:              x509.KeyUsageCertSign | x509.KeyUsageDigitalSignature,
	}
	caDER, err := x509.CreateCertificate(rand.Reader, caTmpl, caTmpl, &caKey.PublicKey, caKey)
	if err != nil {
		return tls.Certificate{}, err
	}
	ca, _ := x509.ParseCertificate(caDER)
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, err
	}
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(2),
		Subject:      pkix.Name{CommonName: "127.0.0.1"},
		NotBefore:    now.Add(-time.Hour),
		NotAfter:     now.Add(24 * time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
		DNSNames:     []string{"localhost"},
		IPAddresses:  []net.IP{net.ParseIP("127.0.0.1")},
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, ca, &key.PublicKey, caKey)
	if err != nil {
		return tls.Certificate{}, err
	}
	caPEM := pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: caDER})
	if err := os.WriteFile(caPath, caPEM, 0o644); err != nil {
		return tls.Certificate{}, err
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, nil
}

func main() {
	dir := flag.String("dir", "", "folder of the files served")
	state := flag.String("state", "", "folder for ca.pem, ready.json and requests.log")
	routes := flag.String("routes", "", "JSON file of scripted routes")
	flag.Parse()
	if *dir == "" || *state == "" {
		log.Fatal("usage: zv-https-test-server -dir FILES -state STATE [-routes ROUTES.json]")
	}
	cert, err := makeCertificates(filepath.Join(*state, "ca.pem"))
	if err != nil {
		log.Fatal(err)
	}
	logFile, err := os.OpenFile(filepath.Join(*state, "requests.log"),
		os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
	if err != nil {
		log.Fatal(err)
	}
	s := &server{dir: *dir, routesFile: *routes, logFile: logFile}
	tlsListener, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		log.Fatal(err)
	}
	plainListener, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		log.Fatal(err)
	}
	quiet := log.New(os.Stderr, "", 0)
	secure := &http.Server{
		Handler:   s.handler("https"),
		TLSConfig: &tls.Config{Certificates: []tls.Certificate{cert}},
		ErrorLog:  quiet,
	}
	plain := &http.Server{Handler: s.handler("http"), ErrorLog: quiet}
	go func() { log.Fatal(secure.ServeTLS(tlsListener, "", "")) }()
	go func() { log.Fatal(plain.Serve(plainListener)) }()
	ready, _ := json.Marshal(map[string]string{
		"https": tlsListener.Addr().String(),
		"http":  plainListener.Addr().String(),
	})
	tmp := filepath.Join(*state, "ready.json.tmp")
	if err := os.WriteFile(tmp, ready, 0o644); err != nil {
		log.Fatal(err)
	}
	if err := os.Rename(tmp, filepath.Join(*state, "ready.json")); err != nil {
		log.Fatal(err)
	}
	select {}
}
