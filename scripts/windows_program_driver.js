// Drives the test build of tolmarvpn-desktop.exe under Wine through its test engine, as the page would:
// listens on loopback for the engine, checks that the start page loads and commands answer, that a second
// launch hands over and exits 0, and that confirm_quit ends the program with exit code 0.
//   node scripts/windows_program_driver.js PROGRAM.exe LOG
// Every wait is bounded; the program (and Wine's process for it) is killed on every failure.
'use strict';
const net = require('net');
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');

const [program, logPath] = process.argv.slice(2);
const stepMs = 60000;
let failed = false;
const check = (what, ok) => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failed = true;
};

const server = net.createServer();
let app = null;
const lines = [];
let waiter = null;

function nextLine(prefix) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no line starting "${prefix}" within ${stepMs} ms`)), stepMs);
    const look = () => {
      const index = lines.findIndex((line) => line.startsWith(prefix));
      if (index >= 0) {
        clearTimeout(timer);
        waiter = null;
        resolve(lines.splice(index, 1)[0]);
        return true;
      }
      return false;
    };
    if (!look()) waiter = look;
  });
}

function exited(child, ms) {
  return new Promise((resolve) => {
    if (child.exitCode !== null) return resolve(child.exitCode);
    const timer = setTimeout(() => resolve(null), ms);
    child.once('exit', (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });
}

async function main() {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const address = `127.0.0.1:${server.address().port}`;
  const env = { ...process.env, TOLMAR_TEST_ENGINE: address };
  const log = fs.openSync(logPath, 'w');
  const connected = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the engine did not connect')), stepMs);
    server.once('connection', (socket) => {
      clearTimeout(timer);
      resolve(socket);
    });
  });
  app = spawn('wine', [program], { env, stdio: ['ignore', log, log] });
  const socket = await connected;
  let pending = '';
  socket.on('data', (data) => {
    pending += data.toString('utf8');
    let end;
    while ((end = pending.indexOf('\n')) >= 0) {
      lines.push(pending.slice(0, end));
      pending = pending.slice(end + 1);
    }
    if (waiter) waiter();
  });
  const call = (n, cmd, args) => socket.write(`call ${JSON.stringify({ call: n, cmd, args: args || {} })}\n`);

  check('the start page is loaded', (await nextLine('load')) === 'load');
  call(1, 'session_status');
  check('session_status answers: signed out', (await nextLine('page {"call":1,')) === 'page {"call":1,"ok":true,"value":null}');
  call(2, 'plugin:event|listen', { event: 'quit-requested', handler: 4 });
  check('the page listens to quit-requested', (await nextLine('page {"call":2,')).includes('"ok":true'));
  call(3, 'no_such_command');
  check('an unknown command is refused', (await nextLine('page {"call":3,')) ===
    'page {"call":3,"ok":false,"error":"unknown command `no_such_command`"}');
  const second = spawnSync('wine', [program], { env, timeout: stepMs, stdio: 'ignore' });
  check('a second launch hands over and exits 0', second.status === 0);
  call(5, 'confirm_quit');
  const code = await exited(app, stepMs);
  check(`confirm_quit ends the program with exit code 0 (got ${code})`, code === 0);
}

main()
  .catch((error) => {
    console.log(`FAIL ${error.message}`);
    failed = true;
  })
  .finally(() => {
    if (app && app.exitCode === null) app.kill('SIGKILL');
    server.close();
    process.exit(failed ? 1 : 0);
  });
