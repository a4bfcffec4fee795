// Drives the test build of tolmarvpn-desktop.exe under Wine through its test engine, as the page would, and
// checks what the user sees: the commands' answers against the local accounts and relay services, the tunnel
// installed and removed (the fake wireguard.exe's record of its runs), the window through Win32 (a small probe
// under the same Wine server), the tray icon on the screen (trayer's panel) and the program's exit.
//   node scripts/windows_program_driver.js APP_DIR PROBE.exe OUT_DIR
// APP_DIR holds tolmarvpn-desktop.exe with the helper and the fake wireguard.exe beside it; the environment
// names the services (TOLMAR_API_BASE_URL, TOLMAR_RELAY_BASE_URL) and the helper's PROGRAMDATA
// (TOLMAR_PROBE_PROGRAMDATA, which the probe gives the program it starts) with the helper's data folder on this
// side (TOLMAR_HELPER_DATA). The first failed check ends the run.
// Every wait is bounded; on a failure the Wine process that started the program is killed, and the stage
// (scripts/test-windows-window) ends the Wine server with every Windows process.
'use strict';
const net = require('net');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');

const [appDir, probe, outDir] = process.argv.slice(2);
const program = path.join(appDir, 'tolmarvpn-desktop.exe');
const wireguardLog = path.join(appDir, 'wireguard.exe.log');
const stepMs = 60000;
// A tunnel command waits for the helper's answer; where Wine does not let the program trust that answer, the
// program waits out its 40 s deadline and turns to its fallback first.
const tunnelMs = 150000;

class Failed extends Error {}
const started = Date.now();
const ok = (what) => console.log(`ok   ${what} [${Math.round((Date.now() - started) / 1000)} s]`);
const check = (what, passed, detail) => {
  if (!passed) throw new Failed(`${what}${detail === undefined ? '' : ` (${detail})`}`);
  ok(what);
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Polls until `probe` gives a truthy value, at least once; the value, or null after `ms`.
async function until(ms, probeFn) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = probeFn();
    if (value) return value;
    if (Date.now() >= deadline) return null;
    await sleep(200);
  }
}
const run = (command, args, ms = stepMs) => {
  const result = spawnSync(command, args, { encoding: 'utf8', timeout: ms });
  return { code: result.status, out: result.stdout || '' };
};

// --- The window, as Win32 reports it.
function windowState() {
  const { code, out } = run('wine', [probe, 'state']);
  const found = /visible=(\d) foreground=(\d) rect=(-?\d+),(-?\d+),(-?\d+),(-?\d+)/.exec(out);
  if (code !== 0 || !found) return null;
  const [left, top, right, bottom] = found.slice(3).map(Number);
  return { visible: found[1] === '1', foreground: found[2] === '1', left, top, right, bottom };
}
const shown = () => {
  const state = windowState();
  return state && state.visible ? state : null;
};
const hidden = () => {
  const state = windowState();
  return state && !state.visible ? state : null;
};

// --- The screen: the root window, and trayer's panel with the program's icon in it.
const screen = (() => {
  const out = run('xwininfo', ['-root']).out;
  return { width: Number(/Width: (\d+)/.exec(out)[1]), height: Number(/Height: (\d+)/.exec(out)[1]) };
})();
// The docked icon: the smallest window inside trayer's panel.
function trayIcon() {
  const tree = run('xwininfo', ['-root', '-tree']).out.split('\n');
  const at = tree.findIndex((line) => line.includes('"panel": ("panel" "trayer")'));
  if (at < 0) return null;
  const depth = (line) => line.search(/\S/);
  let best = null;
  for (let i = at + 1; i < tree.length && depth(tree[i]) > depth(tree[at]); ++i) {
    const found = /(\d+)x(\d+)\+-?\d+\+-?\d+ +\+(-?\d+)\+(-?\d+)/.exec(tree[i]);
    if (!found) continue;
    const [w, h, x, y] = found.slice(1).map(Number);
    if (w > 4 && h > 4 && (!best || w * h < best.w * best.h)) best = { w, h, x, y };
  }
  return best;
}
let shot = 0;
// The tray icon's pixels now: their mean excess of green over red (thousandths) and a signature of them.
function trayPixels(icon) {
  const file = path.join(outDir, `tray-${++shot}.png`);
  run('import', ['-window', 'root', '-crop', `${icon.w}x${icon.h}+${icon.x}+${icon.y}`, '+repage', file]);
  const green = run('convert', [file, '-separate', '-delete', '2', '-compose', 'minus_dst', '-composite',
    '-format', '%[fx:int(1000*mean)]', 'info:']).out;
  const signature = run('convert', [file, '-format', '%#', 'info:']).out;
  return { green: Number(green), signature };
}
// A left click on the middle of the tray icon, the pointer moved away after it. Two clicks closer than the
// double-click time (500 ms by default) are a double click, which the program leaves alone, so a click comes at
// least a second after the one before.
let lastClick = 0;
async function clickIcon(icon) {
  const wait = lastClick + 1000 - Date.now();
  if (wait > 0) await sleep(wait);
  run('xdotool', ['mousemove', `${icon.x + Math.floor(icon.w / 2)}`, `${icon.y + Math.floor(icon.h / 2)}`, 'click',
    '1', 'mousemove', '0', `${screen.height - 1}`]);
  lastClick = Date.now();
}

// --- The fake wireguard.exe's runs, one line each.
const wireguardRuns = (action) =>
  (fs.existsSync(wireguardLog) ? fs.readFileSync(wireguardLog, 'utf8') : '')
    .split('\n')
    .filter((line) => line.startsWith(`${action}\t`)).length;

// --- The test engine's channel.
const server = net.createServer();
let app = null;
let appExit = null;
const lines = [];
let waiter = null;
function nextLine(prefix, ms = stepMs) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      waiter = null;
      reject(new Failed(`no line starting "${prefix}" within ${ms} ms`));
    }, ms);
    const look = () => {
      const index = lines.findIndex((line) => line.startsWith(prefix));
      if (index < 0) return false;
      clearTimeout(timer);
      waiter = null;
      resolve(lines.splice(index, 1)[0]);
      return true;
    };
    if (!look()) waiter = look;
  });
}
function exited(ms) {
  return Promise.race([appExit, sleep(ms).then(() => null)]);
}

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  // Wine's service manager runs the helper as this user, so its answers are files of this user.
  const env = { ...process.env, TOLMAR_TEST_ENGINE: `127.0.0.1:${server.address().port}`, TOLMAR_TEST_OWN_ANSWERS: '1' };
  const log = fs.openSync(path.join(outDir, 'program.log'), 'w');
  const connected = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Failed('the engine did not connect')), stepMs);
    server.once('connection', (socket) => {
      clearTimeout(timer);
      resolve(socket);
    });
  });
  // Started by the probe, which gives it the helper's PROGRAMDATA.
  const windowsPath = (unix) => `Z:${path.resolve(unix).replace(/\//g, '\\')}`;
  app = spawn('wine', [probe, 'launch', windowsPath(program)], { env, stdio: ['ignore', log, log] });
  appExit = new Promise((resolve) => app.once('exit', (code) => resolve(code)));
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
  let calls = 0;
  // One command as the page sends it; its answer, parsed.
  const call = async (cmd, args, ms = stepMs) => {
    const n = ++calls;
    socket.write(`call ${JSON.stringify({ call: n, cmd, args: args || {} })}\n`);
    const line = await nextLine(`page {"call":${n},`, ms);
    return JSON.parse(line.slice(5));
  };
  const value = (answer, what) => {
    check(`${what} answers`, answer.ok === true, JSON.stringify(answer));
    return answer.value;
  };

  check('the start page is loaded', (await nextLine('load')) === 'load');
  // The window is shown at start-up, and then hidden again once Wine's tray has docked the icon into trayer: the
  // docking takes the X input focus, which Wine reports as activation leaving for another program (explorer),
  // a focus loss. So the start-up's place is checked here, and being shown after the second launch below.
  const first = await until(stepMs, windowState);
  check(`the window is 360 x 600 at the bottom right (${first && first.left}, ${first && first.top})`,
    first && first.right - first.left === 360 && first.bottom - first.top === 600 &&
      first.right === screen.width - 16 && first.bottom === screen.height - 64, JSON.stringify(first));
  console.log(`     at start-up: ${first.visible ? 'shown' : 'hidden'}`);
  const icon = await until(stepMs, trayIcon);
  check('the tray icon is docked in trayer', icon);
  check('the tray icon is idle', trayPixels(icon).green <= 30);
  const launch = (args) => spawnSync('wine', [program, ...args], { env, timeout: stepMs, stdio: 'ignore' }).status;
  check('a second launch exits with code 0', launch(['second-launch']) === 0);
  const firstShown = await until(stepMs, shown);
  check('the second launch shows the window', firstShown, JSON.stringify(windowState()));
  check('in the foreground, at the same place', firstShown.foreground && firstShown.left === first.left &&
    firstShown.top === first.top);

  // The tray: a left click on the icon hides the shown window, another launch shows it again, a click hides it and
  // the next click shows it. All while the icon is idle: under Wine the window was seen hidden while the icon
  // animates, as at start-up.
  await clickIcon(icon);
  check('a left click on the tray icon hides the window', await until(stepMs, hidden));
  check('another launch exits with code 0', launch([]) === 0);
  const again = await until(stepMs, shown);
  check('and shows the window', again);
  check('at the same place', again.left === first.left && again.top === first.top);
  await clickIcon(icon);
  check('a left click hides it again', await until(stepMs, hidden));
  await clickIcon(icon);
  check('and another shows it', await until(stepMs, shown));

  // Another program's window taking the foreground hides the window.
  check('another program taking the foreground hides the window', run('wine', [probe, 'activate']).out.trim() ===
    'hidden=1');
  check('a launch exits with code 0', launch([]) === 0);
  const back = await until(stepMs, shown);
  check('a launch shows it again, in the foreground', back && back.foreground);

  check('session_status: signed out', value(await call('session_status'), 'session_status') === null);
  value(await call('plugin:event|listen', { event: 'quit-requested', handler: 4 }), 'listening to quit-requested');
  const unknown = await call('no_such_command');
  check('an unknown command is refused',
    unknown.ok === false && unknown.error === 'unknown command `no_such_command`', JSON.stringify(unknown));

  // A new account, kept in Wine's credential store and read back from there.
  const account = value(await call('create_account'), 'create_account');
  check('create_account gives a number and a session', /^\d{16}$/.test(account.account_number) && account.session,
    JSON.stringify(account));
  const session = value(await call('session_status'), 'session_status');
  check('session_status: signed in, from the stored number', session !== null, JSON.stringify(session));
  const servers = value(await call('list_servers'), 'list_servers');
  check('list_servers gives servers', Array.isArray(servers) && servers.length > 0 && servers[0].id,
    JSON.stringify(servers));


  // The users' own folders in the helper's data folder (named by their SIDs), and whether one holds the
  // helper's success for the request that stands in it.
  const readOr = (file) => { try { return fs.readFileSync(file, 'utf8'); } catch { return ''; } };
  const userFolders = () => fs.readdirSync(process.env.TOLMAR_HELPER_DATA).filter((name) => name.startsWith('S-1-'))
    .map((name) => path.join(process.env.TOLMAR_HELPER_DATA, name));
  const helperAnswered = () => userFolders().some((folder) => {
    const nonce = (readOr(path.join(folder, 'command.json')).match(/"nonce":(\d+)/) || [])[1];
    return nonce !== undefined && readOr(path.join(folder, 'result.json')).includes(`"nonce":${nonce},"ok":true`);
  });
  const connect = async (what, round) => {
    const status = value(await call('connect_tunnel', { serverId: servers[0].id, killSwitch: true }, tunnelMs),
      what);
    check(`${what}: connected with the kill switch on`, status.connected === true && status.kill_switch === true &&
      status.server_id === servers[0].id, JSON.stringify(status));
    // The helper's success stands in the user's own folder for the request standing there; without it the
    // elevated fallback ran (and Wine's stand-in PowerShell would report success without running anything).
    check(`${what}: the helper service answered, no elevated fallback`, helperAnswered(),
      JSON.stringify(userFolders().map((folder) => [folder, readOr(path.join(folder, 'result.json'))])));
    check(`${what}: wireguard.exe installed the tunnel service`,
      await until(stepMs, () => wireguardRuns('/installtunnelservice') === round), fs.existsSync(wireguardLog) &&
        fs.readFileSync(wireguardLog, 'utf8'));
    value(await call('set_vpn_state', { connected: true }), 'set_vpn_state');
    return status;
  };
  const disconnect = async (round) => {
    const status = value(await call('disconnect_tunnel', {}, tunnelMs), 'disconnect_tunnel');
    check('disconnected', status.connected === false, JSON.stringify(status));
    check('wireguard.exe removed the tunnel service',
      await until(stepMs, () => wireguardRuns('/uninstalltunnelservice') === round));
    value(await call('set_vpn_state', { connected: false }), 'set_vpn_state');
  };

  const up = await connect('connect_tunnel', 1);
  const status = value(await call('tunnel_status'), 'tunnel_status');
  check('tunnel_status: connected, with the address', status.connected === true && status.kill_switch === true &&
    status.assigned_ip === up.assigned_ip && !!up.assigned_ip, JSON.stringify(status));
  const stats = value(await call('tunnel_stats'), 'tunnel_stats');
  // The fake wireguard.exe makes no network adapter (and Wine's powershell.exe, which reads the counts, is a
  // stub), so there are no counts to read: the answer says so.
  check('tunnel_stats: none for a tunnel without an adapter', stats === null, JSON.stringify(stats));
  // While connected the icon alternates between two frames in the mark's colours.
  const seen = new Set();
  const animated = await until(stepMs, () => {
    const pixels = trayPixels(icon);
    if (pixels.green > 30) seen.add(pixels.signature);
    return seen.size >= 2;
  });
  check('the tray icon animates while connected (two frames seen)', animated, `frames seen: ${seen.size}`);

  await disconnect(1);
  check('the tray icon is idle again after disconnecting', await until(stepMs, () => trayPixels(icon).green <= 30));
  await connect('connect_tunnel again', 2);

  // A close request while connected with the kill switch on asks the page to confirm; the program stays.
  check('the close request is sent', run('wine', [probe, 'close']).code === 0);
  check('the close request emits quit-requested to the page',
    (await nextLine('page {"handler":4,')).includes('"event":"quit-requested"'));
  check('the window stays shown for the confirmation', await until(stepMs, shown));
  check('the program waits for the confirmation', app.exitCode === null);

  // confirm_quit takes the tunnel down and ends the program with code 0.
  socket.write(`call ${JSON.stringify({ call: ++calls, cmd: 'confirm_quit', args: {} })}\n`);
  const code = await exited(tunnelMs);
  check('confirm_quit ends the program with exit code 0', code === 0, `code ${code}`);
  check('the tunnel came down before the exit', wireguardRuns('/uninstalltunnelservice') === 2);
}

let failed = false;
main()
  .catch((error) => {
    console.log(`FAIL ${error instanceof Failed ? error.message : error.stack}`);
    failed = true;
  })
  .finally(async () => {
    if (app && app.exitCode === null && app.signalCode === null) {
      app.kill('SIGKILL');
      await exited(10000);
    }
    server.close();
    console.log(`windows_program_driver: ${failed ? 'failed' : 'all checks passed'} after ${
      Math.round((Date.now() - started) / 1000)} s`);
    process.exit(failed ? 1 : 0);
  });
