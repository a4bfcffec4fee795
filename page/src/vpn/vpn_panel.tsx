import { useEffect, useRef, useState, type CSSProperties } from 'react';
import {
  connectTunnel,
  disconnectTunnel,
  listServers,
  setVpnState,
  tunnelStats,
  tunnelStatus,
  vpnDiagnostics,
  type Server,
  type TunnelStatus,
} from '../commands';
import { errorText } from '../errors';
import { formatRate } from '../format';
import { t } from '../i18n/texts';
import { ConnectButton } from './connect_button';
import { Flag } from './flag';
import { ServerPicker } from './server_picker';

const NOT_CONNECTED: TunnelStatus = {
  connected: false,
  server_id: null,
  server_name: null,
  assigned_ip: null,
  kill_switch: false,
};

const SAMPLE_MS = 1000;

const diagnosticsStyle: CSSProperties = {
  whiteSpace: 'pre-wrap',
  textAlign: 'left',
  fontSize: '10.5px',
  lineHeight: 1.5,
  opacity: 0.75,
  marginTop: 8,
  overflowX: 'auto',
};

const diagnosticsLinkStyle: CSSProperties = {
  background: 'none',
  border: 'none',
  color: 'rgba(242,232,224,0.4)',
  fontSize: 11,
  cursor: 'pointer',
  marginTop: 10,
  textDecoration: 'underline',
};

/**
 * The traffic rates of the connection, sampled once a second from mount (connected) to unmount (no longer
 * connected). Only this block renders on a tick, and only when a shown rate changes.
 */
function TrafficRates() {
  const [rates, setRates] = useState(() => ({ down: formatRate(0), up: formatRate(0) }));
  useEffect(() => {
    let running = true;
    let sample: { rx: number; tx: number; t: number } | null = null;
    const tick = () => {
      tunnelStats().then(
        (stats) => {
          if (!running || !stats) return;
          const now = Date.now();
          if (sample) {
            const seconds = (now - sample.t) / 1000;
            if (seconds > 0) {
              const down = formatRate(Math.max(0, (stats.rx_bytes - sample.rx) / seconds));
              const up = formatRate(Math.max(0, (stats.tx_bytes - sample.tx) / seconds));
              setRates((shown) => (shown.down === down && shown.up === up ? shown : { down, up }));
            }
          }
          sample = { rx: stats.rx_bytes, tx: stats.tx_bytes, t: now };
        },
        () => {},
      );
    };
    const timer = setInterval(tick, SAMPLE_MS);
    return () => {
      running = false;
      clearInterval(timer);
    };
  }, []);
  return (
    <div className="vpn__traffic">
      <span className="vpn__rate">
        <span className="vpn__arrow vpn__arrow--down">↓</span> {rates.down}
      </span>
      <span className="vpn__rate">
        <span className="vpn__arrow vpn__arrow--up">↑</span> {rates.up}
      </span>
    </div>
  );
}

/** Connect button, status, rates while connected; server picker and kill switch while not. */
export function VpnPanel({ accountActive }: { accountActive: boolean }) {
  const [servers, setServers] = useState<Server[]>([]);
  const [chosenId, setChosenId] = useState('');
  const [status, setStatus] = useState<TunnelStatus>(NOT_CONNECTED);
  const [killSwitch, setKillSwitch] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [diagnostics, setDiagnostics] = useState<string | null>(null);
  const mounted = useRef(true);
  const connected = status.connected === true;

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // Start: servers and status together; applied only when both arrive.
  useEffect(() => {
    Promise.all([listServers(), tunnelStatus()]).then(
      ([list, answered]) => {
        if (!mounted.current) return;
        const listed = Array.isArray(list) ? list : [];
        setServers(listed);
        setStatus(answered);
        setChosenId((current) => current || answered.server_id || listed[0]?.id || '');
      },
      (e) => {
        if (mounted.current) setError(errorText(e));
      },
    );
  }, []);

  // The tray animation follows what the page reports.
  useEffect(() => {
    setVpnState(connected).catch(() => {});
  }, [connected]);

  const runDiagnostics = () => {
    vpnDiagnostics().then(
      (text) => mounted.current && setDiagnostics(text),
      (e) => mounted.current && setDiagnostics(errorText(e)),
    );
  };

  const connect = async () => {
    if (chosenId === '') return;
    setBusy(true);
    setError(null);
    try {
      const answered = await connectTunnel(chosenId, killSwitch);
      if (mounted.current) setStatus(answered);
    } catch (e) {
      if (mounted.current) setError(errorText(e));
      runDiagnostics();
    }
    if (mounted.current) setBusy(false);
  };

  const disconnect = async () => {
    setBusy(true);
    setError(null);
    try {
      const answered = await disconnectTunnel();
      if (mounted.current) setStatus(answered);
    } catch (e) {
      if (mounted.current) setError(errorText(e));
    }
    if (mounted.current) setBusy(false);
  };

  const current = servers.find((s) => s.id === status.server_id);
  const chosen = servers.find((s) => s.id === chosenId);
  const statusText = busy
    ? t(connected ? 'vpn.disconnecting' : 'vpn.connecting')
    : t(connected ? 'vpn.protected' : 'vpn.off');

  return (
    <div className="vpn">
      <ConnectButton
        connected={connected}
        busy={busy}
        disabled={!accountActive || (!connected && chosenId === '')}
        onClick={connected ? disconnect : connect}
      />
      <p className={connected ? 'vpn__status vpn__status--on' : 'vpn__status'}>{statusText}</p>
      {connected && (
        <>
          <p className="vpn__meta">
            {current && <Flag code={current.country_code} className="flag" />}
            <span>{status.server_name}</span>
            {status.assigned_ip ? <span className="muted">· {status.assigned_ip.replace('/32', '')}</span> : null}
          </p>
          <TrafficRates />
        </>
      )}
      {error !== null && <div className="alert alert--error">{error}</div>}
      {diagnostics !== null && <pre style={diagnosticsStyle}>{diagnostics}</pre>}
      {!connected && (
        <>
          <ServerPicker servers={servers} selectedId={chosenId} onSelect={setChosenId} disabled={busy} />
          <label className="check">
            <input
              type="checkbox"
              checked={killSwitch}
              disabled={busy}
              onChange={(e) => setKillSwitch(e.target.checked)}
            />
            <span>{t('vpn.killSwitch')}</span>
          </label>
          {chosen?.tor === true && <p className="vpn__note vpn__note--tor">{t('vpn.torNote')}</p>}
        </>
      )}
      {!accountActive && <p className="vpn__note muted">{t('vpn.inactiveNote')}</p>}
      <button type="button" style={diagnosticsLinkStyle} onClick={diagnostics !== null ? () => setDiagnostics(null) : runDiagnostics}>
        {diagnostics !== null ? 'Hide diagnostics' : 'Diagnostics'}
      </button>
    </div>
  );
}
