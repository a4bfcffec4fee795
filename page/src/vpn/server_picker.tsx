import { useEffect, useRef, useState } from 'react';
import type { Server } from '../commands';
import { t } from '../i18n/texts';
import { Flag } from './flag';

interface Props {
  servers: Server[];
  selectedId: string;
  onSelect: (id: string) => void;
  disabled: boolean;
}

function ServerParts({ server }: { server: Server }) {
  return (
    <>
      <Flag code={server.country_code} className="flag" />
      <span className="picker__name">{server.name}</span>
      {server.tor && <span className="tor-badge">Tor</span>}
      <span className="muted picker__city">{server.city}</span>
    </>
  );
}

/** The chosen server as a button that drops down the list of servers. */
export function ServerPicker({ servers, selectedId, onSelect, disabled }: Props) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const selected = servers.find((s) => s.id === selectedId);

  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [open]);

  return (
    <div className="picker" ref={root}>
      <button
        type="button"
        className="picker__button"
        disabled={disabled || servers.length === 0}
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        {selected ? (
          <span className="picker__row">
            <ServerParts server={selected} />
          </span>
        ) : (
          <span className="muted">{t('vpn.noServers')}</span>
        )}
        <span className="picker__chevron" aria-hidden="true">
          ▾
        </span>
      </button>
      {open && servers.length > 0 && (
        <ul className="picker__menu" role="listbox">
          {servers.map((server) => (
            <li key={server.id} role="none">
              <button
                type="button"
                role="option"
                aria-selected={server.id === selectedId}
                className={server.id === selectedId ? 'picker__item is-selected' : 'picker__item'}
                onClick={() => {
                  onSelect(server.id);
                  setOpen(false);
                }}
              >
                <ServerParts server={server} />
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
