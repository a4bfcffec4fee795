import { useCallback, useEffect, useRef, useState } from 'react';
import { sessionStatus, type StatusResult } from '../commands';

export interface Session {
  loading: boolean;
  session: StatusResult | null;
  refresh: () => void;
  setSession: (session: StatusResult | null) => void;
}

/** The signed-in account, read from native at the first mount and on every refresh. */
export function useSession(): Session {
  const [state, setState] = useState<{ loading: boolean; session: StatusResult | null }>({
    loading: true,
    session: null,
  });

  const refresh = useCallback(() => {
    setState((current) => ({ loading: true, session: current.session }));
    sessionStatus().then(
      (answer) => setState({ loading: false, session: answer ?? null }),
      // Any failure reads as "no session": the onboarding screen, no message.
      () => setState({ loading: false, session: null }),
    );
  }, []);

  const setSession = useCallback((session: StatusResult | null) => {
    setState({ loading: false, session });
  }, []);

  // Read once per App, also under the development double mount.
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    refresh();
  }, [refresh]);

  return { ...state, refresh, setSession };
}
