import { MARK } from '../mark';

interface Props {
  connected: boolean;
  busy: boolean;
  disabled: boolean;
  onClick: () => void;
}

/** The round button with the mark: off, busy (spinning ring) or on (breathing glow). */
export function ConnectButton({ connected, busy, disabled, onClick }: Props) {
  const state = busy ? 'cham--busy' : connected ? 'cham--on' : 'cham--off';
  return (
    <button type="button" className={`cham ${state}`} disabled={disabled || busy} aria-pressed={connected} onClick={onClick}>
      <span className="cham__glow" />
      <span className="cham__ring" />
      <img className="cham__img" src={MARK} alt="" draggable={false} />
    </button>
  );
}
